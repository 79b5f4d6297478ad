/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls, turns Windows error codes into one-line
 * messages and creates the helper's hidden window. Both conversions call the Win32 function twice:
 * once with no buffer to learn the length, then again to fill a string of exactly that size.
 */
#include "platform/windows/winutil.h"

#include "platform/tray.h"

namespace tallwyn::platform::win {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    // Measured in UTF-16 units over the view's bytes, so no terminator is counted; a failed
    // measurement gives 0 and an empty result.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // US English text is tried first; language 0 then lets the system choose its own order when no
    // English message exists.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0)
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    // `n` is the character count without the terminator, so the view takes exactly the message.
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // System messages usually end in "\r\n" and sometimes a space, which the one-line form drops.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "winapi error #" + std::to_string(code);
    return text;
}

Result<HWND> helperWindow(WNDPROC proc, void* data) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    std::wstring cls = widen(trayWindowClass);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = cls.c_str();
    // An existing class, from the tray or an earlier call, is reused rather than treated as a
    // failure.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return failLast();
    HWND w = CreateWindowExW(0, cls.c_str(), L"Tallwyn Link", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, inst, data);
    if (!w) return failLast();
    // The class may have been registered with another procedure (a tray that then found
    // no shell): the window takes this one either way.
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
    SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
    ChangeWindowMessageFilterEx(w, WM_CLOSE, MSGFLT_ALLOW, nullptr);
    return w;
}

}  // namespace tallwyn::platform::win
