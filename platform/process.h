#pragma once

#include <string>
#include <vector>

namespace tallwyn::platform {

// Prepares the process: standard streams reach the starting console or redirection,
// broken pipes are reported as errors rather than signals.
void initProcess();

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace tallwyn::platform
