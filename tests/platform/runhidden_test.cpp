// Console programs run by argument list, with their combined output and exit status.
#include "platform/runhidden.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tallwyn::platform {
namespace {

using ::testing::StartsWith;

TEST(RunHidden, OutputIsTrimmedAndExitCodesBecomeStatusTexts) {
    struct tc {
        std::vector<std::string> args;
        std::string output, error;
    };
    const std::vector<tc> cases = {
        {{"-c", "printf '  word \\r\\n'"}, "word", ""},
        {{"-c", "echo failing; exit 1"}, "failing", "exit status 1"},
        {{"-c", "exit 255"}, "", "exit status 255"},
        // One argument with blanks and quotes reaches the program whole: no shell between.
        {{"-c", "printf '%s|' \"$@\"", "x", "a b", "\"q\"", ""}, "a b|\"q\"||", ""},
        {{"-c", "kill -TERM $$"}, "", "signal: terminated"},
    };
    for (const auto& c : cases) {
        auto r = runHidden("sh", c.args);
        EXPECT_EQ(r.output, c.output) << c.args[1];
        if (c.error.empty())
            EXPECT_TRUE(r.status) << c.args[1] << ": " << r.status.error().msg;
        else
            EXPECT_EQ(r.status ? "" : r.status.error().msg, c.error) << c.args[1];
    }
}

TEST(RunHidden, StandardErrorJoinsStandardOutputInOrderAndInputIsEmpty) {
    auto r = runHidden("sh", {"-c", "echo out; sleep 0.05; echo err >&2; sleep 0.05; echo again"});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.output, "out\nerr\nagain");
    // No input: a program reading standard input sees its end at once.
    r = runHidden("cat", {});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.output, "");
}

TEST(RunHidden, RunsOnlyProgramsFromTheSystemFolders) {
    auto r = runHidden("tallwyn-no-such-program", {"x"});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().msg,
              "cannot start tallwyn-no-such-program: executable file not found in /usr/sbin, "
              "/sbin, /usr/bin or /bin");

    // A program of a system program's name in the current folder and first on PATH is
    // never the one that runs.
    auto dir =
        std::filesystem::temp_directory_path() / ("tallwyn-plant-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream planted(dir / "sh");
        planted << "#!/bin/sh\necho planted\n";
    }
    std::filesystem::permissions(dir / "sh", std::filesystem::perms::owner_all);
    auto cwd = std::filesystem::current_path();
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    std::filesystem::current_path(dir);
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    auto planted = runHidden("sh", {"-c", "echo system"});
    auto relative = runHidden("./sh", {});
    std::filesystem::current_path(cwd);
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(planted.output, "system");
    ASSERT_FALSE(relative.status);
    EXPECT_THAT(relative.status.error().msg, StartsWith("cannot start ./sh: "));

    auto ip = systemProgram("ip");
    ASSERT_TRUE(ip) << ip.error().msg;
    EXPECT_TRUE(ip->is_absolute());
}

// The child gets standard input, output and error only: no descriptor of ours.
TEST(RunHidden, ChildInheritsNoOtherDescriptors) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);  // deliberately without close-on-exec
    auto r = runHidden("sh", {"-c", "ls /proc/self/fd"});
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The listing itself opens one descriptor for /proc/self/fd.
    EXPECT_EQ(r.output, "0\n1\n2\n3");
}

TEST(RunHidden, ConcurrentCallsKeepTheirOutputApart) {
    std::vector<std::thread> threads;
    std::vector<hiddenResult> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            results[i] = runHidden("sh", {"-c", "sleep 0.1; echo run" + std::to_string(i)});
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].output, "run" + std::to_string(i));
}

TEST(ExitStatusText, DecimalBelow65536ThenHex) {
    EXPECT_EQ(exitStatusText(1), "exit status 1");
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
}

}  // namespace
}  // namespace tallwyn::platform
