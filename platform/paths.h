#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tallwyn::platform {

// The folder under which the log folder is made when LOCALAPPDATA is not set: the
// temporary folder on Windows, $XDG_STATE_HOME (default ~/.local/state) on Linux.
std::filesystem::path localStateFallback();

// The log folder: LOCALAPPDATA joined with "TallwynLink", or localStateFallback() joined
// with it when LOCALAPPDATA is empty or unset. (Read as UTF-16 on Windows, so that user
// folders with any characters work.)
std::filesystem::path logDir();

// Creates `dir` and its missing parents (rwxr-xr-x where the system keeps such bits).
std::error_code makeFolders(const std::filesystem::path& dir);

// Creates or truncates `file` for writing (rw-r--r-- where the system keeps such bits),
// not inherited by programs the helper starts; null when it cannot be opened. Any
// characters in the path work.
std::FILE* createFileForWriting(const std::filesystem::path& file);

// The words naming the system and processor the executable was built for.
const char* osWord();
const char* archWord();

}  // namespace tallwyn::platform
