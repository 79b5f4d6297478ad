#include "platform/process.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {
bool usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}
}  // namespace

void initProcess() {
    // A windowed program gets standard streams only when its starter passes them (a
    // redirection or a pipe); those are kept. Streams that are missing are taken from the
    // console of the starting process, if it has one, so "-version" and the no-tray
    // messages show up where the user typed the command.
    bool haveOut = usable(GetStdHandle(STD_OUTPUT_HANDLE));
    bool haveErr = usable(GetStdHandle(STD_ERROR_HANDLE));
    if ((!haveOut || !haveErr) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!haveOut) (void)std::freopen("CONOUT$", "w", stdout);
        if (!haveErr) (void)std::freopen("CONOUT$", "w", stderr);
    }
    // Lines end in a bare line feed, as on every other system and in the log file.
    for (std::FILE* f : {stdout, stderr})
        if (_fileno(f) >= 0) _setmode(_fileno(f), _O_BINARY);
}

std::vector<std::string> commandLineArgs(int, char**) {
    // The narrow argv is in the ANSI code page; the wide command line has every character.
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return out;
    for (int i = 1; i < n; ++i) out.push_back(win::narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

}  // namespace tallwyn::platform
