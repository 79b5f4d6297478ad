/*
 * Makes sure wintun.dll beside the executable holds exactly the bytes carried in this build. It
 * reads the existing file and returns when it matches byte for byte; when it is absent, unreadable
 * or different, it truncates or creates it and writes the carried bytes.
 */
#include <fstream>
#include <iterator>

#include "platform/exepath.h"
#include "platform/windows/winutil.h"
#include "platform/wintun.h"

namespace tallwyn::platform {

namespace fs = std::filesystem;

Status ensureWintun() {
    return ensureWintunWith(wintunDLL(), executablePath);
}

Status ensureWintunWith(std::span<const unsigned char> carried,
                        const std::function<Result<fs::path>()>& exePath) {
    if (carried.empty()) return fail("this build of Tallwyn Link has no Wintun driver");
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    fs::path target = exe->parent_path() / L"wintun.dll";
    {
        std::ifstream in(target, std::ios::binary);
        if (in) {
            std::string have((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // A read that ends in error is treated as a mismatch, so the file is rewritten.
            if (in.good() || in.eof()) {
                // Sizes are compared first, so std::equal never reads past the end of have.
                if (have.size() == carried.size() &&
                    std::equal(
                        carried.begin(), carried.end(), have.begin(),
                        [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
                    return {};
            }
        }
    }
    // CreateFileW reports why a write is refused; the C++ streams would not.
    std::wstring wpath = target.wstring();
    // Share mode 0 keeps other openers out while writing; CREATE_ALWAYS truncates an existing
    // file.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    auto cannotWrite = [&](DWORD err) {
        return fail("cannot write " + win::narrow(wpath) + ": " + win::errorText(err));
    };
    if (h == INVALID_HANDLE_VALUE) return cannotWrite(GetLastError());
    win::handleGuard guard(h);
    size_t done = 0;
    while (done < carried.size()) {
        // Chunks of at most 1 MiB keep each count within a DWORD, and short writes just loop again
        // from where they stopped.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(carried.size() - done, 1 << 20));
        DWORD wrote = 0;
        if (!WriteFile(h, carried.data() + done, chunk, &wrote, nullptr))
            return cannotWrite(GetLastError());
        done += wrote;
    }
    return {};
}

}  // namespace tallwyn::platform
