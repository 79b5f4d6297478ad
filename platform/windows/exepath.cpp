/*
 * Finds the full path of the running executable, starting with a MAX_PATH buffer and doubling it
 * for up to eight tries before failing with ERROR_INSUFFICIENT_BUFFER.
 */
#include "platform/exepath.h"

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

Result<std::filesystem::path> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return win::failLast();
        // A result equal to the buffer size means the name was cut short, so only a shorter result
        // is complete.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);  // truncated: try a longer buffer
    }
    return win::failWith(ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace tallwyn::platform
