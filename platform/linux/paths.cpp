/*
 * Linux answers for the path and file helpers: where local state lives, making folders and files
 * with fixed modes, and the words naming this system and processor.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tallwyn::platform {

// XDG_STATE_HOME comes first, then HOME/.local/state; when both are unset or empty, the system's
// temporary folder is used.
std::filesystem::path localStateFallback() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local" / "state";
    return std::filesystem::temp_directory_path();
}

std::error_code makeFolders(const std::filesystem::path& dir) {
    // Each missing level is made with its own mode: the library's version uses 0777 and
    // leaves the folder world-writable under a permissive umask.
    std::filesystem::path partial;
    for (const auto& piece : dir) {
        partial /= piece;
        // EEXIST is not a failure, so levels that already exist (the root included) are passed
        // over and only the missing ones get 0755.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return std::error_code(errno, std::generic_category());
    }
    return {};
}

std::FILE* createFileForWriting(const std::filesystem::path& file) {
    // Close-on-exec is set in the open itself, so no child started meanwhile inherits the file; an
    // existing file is truncated, and a new one gets 0644.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    // If fdopen fails, the descriptor is still ours to close; once it succeeds, fclose on the FILE
    // closes it.
    if (!f) ::close(fd);
    return f;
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
