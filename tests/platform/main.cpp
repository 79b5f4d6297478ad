// Moves the whole test program into a fresh network namespace before any thread
// exists, so that every thread and child process shares it and nothing it creates
// reaches the machine's own interfaces.
#include <gmock/gmock.h>
#include <sched.h>
#include <unistd.h>

#include "platform/netns.h"

namespace {
bool isolated = false;
}

namespace tallwyn::testing {
bool privateNetwork() {
    return isolated;
}
}  // namespace tallwyn::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    isolated = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    if (!isolated) std::printf("no private network namespace: device tests are SKIPPED\n");
    return RUN_ALL_TESTS();
}
