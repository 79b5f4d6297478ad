#pragma once

// Helpers shared by the Windows implementations: UTF-8 inside, UTF-16 at every Win32 call.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tallwyn::platform::win {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's text for an error code, as one line without a trailing line end;
// "winapi error #N" when the system has none.
std::string errorText(DWORD code);

inline Error errorFrom(DWORD code) {
    return Error(errorText(code));
}
inline std::unexpected<Error> failWith(DWORD code) {
    return std::unexpected(errorFrom(code));
}
inline std::unexpected<Error> failLast() {
    return failWith(GetLastError());
}

// Closes a handle when it goes out of scope.
class handleGuard {
  public:
    explicit handleGuard(HANDLE h = nullptr) : h_(h) {}
    ~handleGuard() { reset(); }
    handleGuard(const handleGuard&) = delete;
    handleGuard& operator=(const handleGuard&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_;
};

// The helper's hidden window, of the tray's class: a plain top-level window that is never
// shown, because message-only windows are invisible to FindWindow (the uninstaller finds
// a running helper that way) and never hear that the session ends. `proc` handles its
// messages, with `data` as the window's user data; close requests from lower-integrity
// programs are let through, so that an elevated helper still hears the installer.
Result<HWND> helperWindow(WNDPROC proc, void* data);

}  // namespace tallwyn::platform::win
