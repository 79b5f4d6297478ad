#include "platform/inet.h"

#include <mutex>

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {
using internetSetOptionFn = BOOL(WINAPI*)(void* handle, DWORD option, void* buffer, DWORD length);
constexpr DWORD settingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD refresh = 37;          // INTERNET_OPTION_REFRESH
}  // namespace

void refreshProxySettings() {
    // wininet.dll is loaded only when the proxy is first touched; most runs never do.
    static std::once_flag once;
    static internetSetOptionFn setOption = nullptr;
    std::call_once(once, [] {
        HMODULE dll = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (dll)
            setOption = reinterpret_cast<internetSetOptionFn>(
                reinterpret_cast<void*>(GetProcAddress(dll, "InternetSetOptionW")));
    });
    // Windows always has both; without them there is nobody to tell.
    if (!setOption) return;
    setOption(nullptr, settingsChanged, nullptr, 0);
    setOption(nullptr, refresh, nullptr, 0);
}

}  // namespace tallwyn::platform
