/*
 * Windows answers for the platform helpers: the temporary folder as a fallback, folder creation,
 * binary file creation and fixed OS and architecture words.
 */
#include "platform/paths.h"

#include <windows.h>

namespace tallwyn::platform {

std::filesystem::path localStateFallback() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
    // A result larger than the buffer is the size needed, not a path, so a fixed folder is used
    // instead.
    if (n == 0 || n > std::size(buf)) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::error_code makeFolders(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
}

std::FILE* createFileForWriting(const std::filesystem::path& file) {
    return _wfopen(file.c_str(), L"wb");
}

const char* osWord() {
    return "windows";
}
const char* archWord() {
    return "amd64";
}

}  // namespace tallwyn::platform
