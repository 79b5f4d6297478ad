/*
 * Linux process setup, plus the command-line arguments without the program's own name.
 */
#include "platform/process.h"

#include <csignal>

namespace tallwyn::platform {

void initProcess() {
    // With SIGPIPE ignored, writing to a closed socket or pipe fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace tallwyn::platform
