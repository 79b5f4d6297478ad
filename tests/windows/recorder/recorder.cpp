// Stands in for the system's netsh.exe and route.exe in a Wine prefix, whose own are
// stubs that know none of the commands the helper gives them. Each run appends its
// argument list, as a JSON array of the program name and the arguments the command line
// carried, to the file named by TALLWYN_COMMAND_LOG; the answers are those of a freshly
// installed PC:
//   - "advfirewall firewall show rule ...": no such rule (exit status 1);
//   - "print -4 0.0.0.0" (route): one default route through a wired interface;
//   - anything else: success, no output.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/winutil.h"

using namespace tallwyn::platform;

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::wstring programName() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    auto slash = p.find_last_of(L"\\/");
    if (slash != std::wstring::npos) p = p.substr(slash + 1);
    auto dot = p.rfind(L'.');
    if (dot != std::wstring::npos) p = p.substr(0, dot);
    for (auto& c : p) c = static_cast<wchar_t>(towlower(c));
    return p;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args{win::narrow(programName())};
    for (int i = 1; i < argc; ++i) args.push_back(win::narrow(argv[i]));

    wchar_t logPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"TALLWYN_COMMAND_LOG", logPath, MAX_PATH) > 0) {
        std::string line = "[";
        for (size_t i = 0; i < args.size(); ++i) {
            if (i) line += ',';
            line += jsonString(args[i]);
        }
        line += "]\n";
        if (FILE* f = _wfopen(logPath, L"ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }

    auto is = [&](std::initializer_list<const char*> want) {
        size_t i = 1;
        for (const char* w : want)
            if (i >= args.size() || args[i++] != w) return false;
        return true;
    };
    if (args[0] == "netsh" && is({"advfirewall", "firewall", "show", "rule"})) {
        std::puts("No rules match the specified criteria.");
        return 1;
    }
    if (args[0] == "route" && is({"print", "-4", "0.0.0.0"})) {
        std::puts(
            "===========================================================================\n"
            "IPv4 Route Table\n"
            "===========================================================================\n"
            "Active Routes:\n"
            "Network Destination        Netmask          Gateway       Interface  Metric\n"
            "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\n"
            "===========================================================================\n"
            "Persistent Routes:\n"
            "  None");
        return 0;
    }
    return 0;
}
