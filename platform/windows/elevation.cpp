/*
 * Windows helpers that tell whether the process token is elevated, start a file through the shell,
 * restart this executable with the "runas" verb, and open a folder in Explorer. relaunchElevated
 * takes its shell call and executable path as functions; the one-argument form passes shellExecute
 * and executablePath.
 */
#include "platform/elevation.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/exepath.h"
#include "platform/runhidden.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {

bool isElevated() {
    HANDLE token = nullptr;
    // Any failure to query the token is reported as not elevated.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    win::handleGuard guard(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
        return false;
    return elevation.TokenIsElevated != 0;
}

Status shellExecute(const shellRequest& req) {
    std::wstring verb = win::widen(req.verb), params = win::widen(req.parameters);
    // Cleared first so that a failure that sets no error code is recognised below and reported as
    // "invalid argument".
    SetLastError(0);
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, verb.c_str(),
                                                      req.file.wstring().c_str(), params.c_str(),
                                                      req.directory.wstring().c_str(), req.show));
    // ShellExecuteW signals success with values above 32.
    if (rc > 32) return {};
    DWORD err = GetLastError();
    if (err == 0) return fail("invalid argument");
    return win::failWith(err);
}

Status relaunchElevated(const std::string& args) {
    return relaunchElevated(args, shellExecute, executablePath);
}

Status relaunchElevated(const std::string& args, const shellExecuteFn& execute,
                        const std::function<Result<std::filesystem::path>()>& exePath) {
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    // Starts from the executable's own folder, shown normally.
    return execute(shellRequest{"runas", *exe, args, exe->parent_path(), SW_SHOWNORMAL});
}

void openFolder(const std::filesystem::path& folder) {
    // The path goes through UTF-8 so windowsCommandLine can quote it; CreateProcessW needs the
    // writable buffer that data() gives.
    std::wstring cmd = win::widen(windowsCommandLine("explorer", {win::narrow(folder.wstring())}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        // The process is not waited for, so both handles are closed at once; a failed start is
        // ignored.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

}  // namespace tallwyn::platform
