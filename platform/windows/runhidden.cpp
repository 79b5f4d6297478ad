#include "platform/runhidden.h"

#include <cstdio>

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {

// One argument as the standard rules (CommandLineToArgvW, the C runtime) read it back:
// quotes only when there is a blank or tab or nothing at all; backslashes doubled only
// where they precede a quote.
void appendArg(std::string& out, const std::string& s) {
    if (s.empty()) {
        out += "\"\"";
        return;
    }
    bool hasSpace = s.find_first_of(" \t") != std::string::npos;
    bool hasSpecial = s.find_first_of("\"\\") != std::string::npos;
    if (!hasSpace && !hasSpecial) {
        out += s;
        return;
    }
    if (hasSpace) out += '"';
    size_t slashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out += c;
    }
    if (hasSpace) {
        out.append(slashes, '\\');
        out += '"';
    }
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string exitStatusText(uint32_t code) {
    if (code < 65536) return "exit status " + std::to_string(code);
    char buf[32];
    std::snprintf(buf, sizeof buf, "exit status 0x%x", code);
    return buf;
}

std::string windowsCommandLine(const std::string& name, const std::vector<std::string>& args) {
    std::string out;
    appendArg(out, name);
    for (const auto& a : args) {
        out += ' ';
        appendArg(out, a);
    }
    return out;
}

// Only the system folder: a bare name would be looked up in the executable's folder and
// the current folder first, where anyone could plant a netsh.exe that we then run with
// administrator rights.
Result<std::filesystem::path> systemProgram(const std::string& name) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos)
        return fail("not a system program: " + name);
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return win::failLast();
    std::filesystem::path p = std::filesystem::path(dir) / win::widen(name);
    if (!p.has_extension()) p += L".exe";
    return p;
}

hiddenResult runHidden(const std::string& name, const std::vector<std::string>& args) {
    auto cannotStart = [&](DWORD code) {
        return hiddenResult{"", fail("cannot start " + name + ": " + win::errorText(code))};
    };
    auto program = systemProgram(name);
    if (!program) return {"", fail("cannot start " + name + ": " + program.error().msg)};
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inheritable, 0)) return cannotStart(GetLastError());
    win::handleGuard readEnd(readRaw), writeEnd(writeRaw);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    win::handleGuard nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) return cannotStart(GetLastError());

    // Only these two handles go to the child: a command started at the same time on
    // another thread must not keep our pipe open.
    HANDLE inherit[2] = {nul.get(), writeEnd.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              sizeof inherit, nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = writeEnd.get();
    DWORD flags = CREATE_NO_WINDOW;
    if (haveList) {
        si.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring cmd = win::widen(windowsCommandLine(win::narrow(program->wstring()), args));
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD startErr = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    if (!started) return cannotStart(startErr);
    win::handleGuard process(pi.hProcess);
    CloseHandle(pi.hThread);
    // Our copies go, so the pipe ends when the child (and anything it started) is done.
    writeEnd.reset();
    nul.reset();

    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return {trimmed(out), win::failLast()};
    if (code != 0) return {trimmed(out), fail(exitStatusText(code))};
    return {trimmed(out), {}};
}

}  // namespace tallwyn::platform
