#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallwyn::platform {

// Whether the process runs with administrator rights in effect: an elevated token on
// Windows, effective user root or CAP_NET_ADMIN in the effective set on Linux. A failed
// query reads as not elevated.
bool isElevated();

// One call of the shell's "execute" with its arguments, as the system is asked.
struct shellRequest {
    std::string verb;
    std::filesystem::path file;
    std::string parameters;
    std::filesystem::path directory;
    int show = 1;  // SW_SHOWNORMAL
};
// Returns success when the shell started the program, else the system's error.
using shellExecuteFn = std::function<Status(const shellRequest&)>;
Status shellExecute(const shellRequest& req);

// Starts this executable again with `args` through the "runas" verb on Windows (which
// asks the user for consent), through pkexec on Linux. Success means only that the new
// process started.
Status relaunchElevated(const std::string& args);
Status relaunchElevated(const std::string& args, const shellExecuteFn& execute,
                        const std::function<Result<std::filesystem::path>()>& exePath);

#ifndef _WIN32
// Starts the system program `name` (see systemProgram) with `args`, one argument per
// element, with no input and none of our descriptors, and does not wait for it.
using spawnFn = std::function<Status(const std::string&, const std::vector<std::string>&)>;
Status spawnProgram(const std::string& name, const std::vector<std::string>& args);
// pkexec with this executable's full path and the blank-separated words of `args`.
Status relaunchElevated(const std::string& args, const spawnFn& spawn,
                        const std::function<Result<std::filesystem::path>()>& exePath);
#endif

// Opens a folder in the file manager; does not wait, ignores failures.
void openFolder(const std::filesystem::path& folder);

}  // namespace tallwyn::platform
