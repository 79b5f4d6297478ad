#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallwyn::platform {

// What a console program printed (standard output and error together, in arrival
// order, trimmed) and whether it failed to start or exited non-zero.
struct hiddenResult {
    std::string output;
    Status status;
};

// Runs the system program `name` with `args`, one argument per element, without a
// window and with no input; waits for it to end. A bare name is looked up only in the
// system's own folders (see systemProgram), never in the current folder or the search
// path.
hiddenResult runHidden(const std::string& name, const std::vector<std::string>& args);

// The full path of the system program `name`: in the system folder on Windows (".exe"
// added when the name has no extension), in /usr/sbin, /sbin, /usr/bin or /bin on Linux.
Result<std::filesystem::path> systemProgram(const std::string& name);

using runHiddenFn =
    std::function<hiddenResult(const std::string&, const std::vector<std::string>&)>;

// "exit status N"; codes from 65536 up as "exit status 0x" and lower-case hex.
std::string exitStatusText(uint32_t code);

// The command line the standard Windows argument rules split back into `name` and `args`.
std::string windowsCommandLine(const std::string& name, const std::vector<std::string>& args);

}  // namespace tallwyn::platform
