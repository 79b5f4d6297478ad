// Rights for the network functions, and the relaunch that asks for them.
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tallwyn::platform {
namespace {

namespace fs = std::filesystem;

// In a child: root, then an ordinary user, then that user with CAP_NET_ADMIN raised.
TEST(IsElevated, RootOrNetAdminCapability) {
    // A non-root runner is expected to be reported as not elevated; the capability cases are then
    // skipped.
    if (geteuid() != 0) {
        EXPECT_FALSE(isElevated());
        GTEST_SKIP() << "SKIPPED: the capability cases need root to drop from";
    }
    EXPECT_TRUE(isElevated());
    // The user and capability changes happen in a forked child so the test process keeps root. The
    // child reports back only through its exit code.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        // Keep the permitted set across the change of user; the effective set empties.
        if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        // Bit 1: after dropping to user 65534 the effective set is empty, so isElevated must be
        // false.
        if (isElevated()) code |= 1;
        // With the version 3 header and pid 0, capget fills the calling process's sets.
        // CAP_NET_ADMIN is then made the only effective capability. capset succeeds only while
        // that capability is still in the kept permitted set, otherwise the child exits with 11.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        syscall(SYS_capget, &header, data);
        data[0].effective = 1u << CAP_NET_ADMIN;
        if (syscall(SYS_capset, &header, data) != 0) _exit(11);
        if (!isElevated()) code |= 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: elevated as a plain user; 2: not elevated with CAP_NET_ADMIN; 10, 11: set-up.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The starter double records each call instead of starting anything. The executable double returns
// a path containing a space: it must stay one argument, while the argument string is split at its
// blanks.
TEST(RelaunchElevated, RunsPkexecWithThisExecutableAndTheSameArguments) {
    std::vector<std::vector<std::string>> started;
    auto record = [&](const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> call{name};
        call.insert(call.end(), args.begin(), args.end());
        started.push_back(call);
        return Status{};
    };
    auto exe = [] { return Result<fs::path>(fs::path("/opt/tallwyn link/tallwyn-link")); };
    ASSERT_TRUE(relaunchElevated("-takeover -join", record, exe));
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                           {"pkexec", "/opt/tallwyn link/tallwyn-link", "-takeover", "-join"}}));

    // A start failure is passed back with its message unchanged.
    auto refused = [](const std::string&, const std::vector<std::string>&) {
        return Status(fail("cannot start pkexec: executable file not found"));
    };
    EXPECT_EQ(relaunchElevated("-takeover -join", refused, exe).error().msg,
              "cannot start pkexec: executable file not found");

    started.clear();
    // If the executable path cannot be found, that error is returned and nothing is started.
    auto noPath = [] { return Result<fs::path>(fail("no path")); };
    EXPECT_EQ(relaunchElevated("-takeover -join", record, noPath).error().msg, "no path");
    EXPECT_TRUE(started.empty());
}

// The real start: the program runs with its arguments, and we do not wait for it.
TEST(SpawnProgram, StartsWithoutWaitingOrReportsAMissingProgram) {
    // The marker name includes the pid, and any leftover file is removed first so an old file
    // cannot satisfy the wait below.
    fs::path mark = fs::temp_directory_path() / ("tallwyn-spawn-" + std::to_string(getpid()));
    fs::remove(mark);
    auto before = std::chrono::steady_clock::now();
    // The script sleeps one second before writing $1 ("a b") to $2. Returning in under 900 ms
    // therefore shows spawnProgram does not wait for the child.
    ASSERT_TRUE(spawnProgram("sh", {"-c", "sleep 1; echo \"$1\" > \"$2\"", "sh", "a b", mark}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    // Polls up to 50 × 100 ms, that is 5 seconds, for the child to write the marker.
    for (int i = 0; i < 50 && !fs::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string line;
    std::ifstream in(mark);
    std::getline(in, line);
    EXPECT_EQ(line, "a b");
    fs::remove(mark);

    // A missing program is reported with the system folders that were searched.
    auto st = spawnProgram("tallwyn-no-such-program", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "cannot start tallwyn-no-such-program: executable file not found in /usr/sbin, "
              "/sbin, /usr/bin or /bin");
}

}  // namespace
}  // namespace tallwyn::platform
