#pragma once

// clang-format off
#include <windows.h>
// clang-format on

namespace tallwyn::platform::win {

// The port configuration calls the serial layer makes. Real drivers refuse them at times
// (a rate they cannot do, a device going away) and Wine never does, so tests swap an
// entry for one that fails. Swap only while no port is being opened.
struct commCalls {
    BOOL(WINAPI* getCommState)(HANDLE, LPDCB);
    BOOL(WINAPI* setCommState)(HANDLE, LPDCB);
    BOOL(WINAPI* setCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
    BOOL(WINAPI* purgeComm)(HANDLE, DWORD);
};
extern commCalls commConfig;

}  // namespace tallwyn::platform::win
