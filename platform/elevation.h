#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"

namespace tallwyn::platform {

// Whether the process runs with administrator rights in effect (an elevated token).
// A failed query reads as not elevated.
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

// Starts this executable again with `args` through the "runas" verb (Windows asks the
// user for consent). Success means only that the new process started.
Status relaunchElevated(const std::string& args);
Status relaunchElevated(const std::string& args, const shellExecuteFn& execute,
                        const std::function<Result<std::filesystem::path>()>& exePath);

// Opens a folder in the file manager; does not wait, ignores failures.
void openFolder(const std::filesystem::path& folder);

}  // namespace tallwyn::platform
