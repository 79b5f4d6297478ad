#pragma once

#include <cstdint>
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

// Runs `name` (found on the search path) with `args`, one argument per element, without
// a window and with no input; waits for it to end.
hiddenResult runHidden(const std::string& name, const std::vector<std::string>& args);

using runHiddenFn =
    std::function<hiddenResult(const std::string&, const std::vector<std::string>&)>;

// "exit status N"; codes from 65536 up as "exit status 0x" and lower-case hex.
std::string exitStatusText(uint32_t code);

// The command line the standard Windows argument rules split back into `name` and `args`.
std::string windowsCommandLine(const std::string& name, const std::vector<std::string>& args);

}  // namespace tallwyn::platform
