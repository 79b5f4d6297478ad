#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>

namespace tallwyn::platform {

std::filesystem::path localStateFallback() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local" / "state";
    return std::filesystem::temp_directory_path();
}

std::FILE* createFileForWriting(const std::filesystem::path& file) {
    return std::fopen(file.c_str(), "wb");
}

const char* osWord() {
    return "linux";
}

const char* archWord() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

}  // namespace tallwyn::platform
