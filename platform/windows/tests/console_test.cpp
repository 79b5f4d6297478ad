// Console programs without a window, the command lines they get, and the adapter
// set-up commands.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/adapter.h"
#include "platform/runhidden.h"
#include "platform/windows/winutil.h"
#include "windows/testdir.h"

namespace tallwyn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The system's own parser splits our command line back into exactly the list we built.
TEST(WindowsCommandLine, SystemParserGetsTheSameArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"netsh", "interface", "ipv4", "set", "address", "name=Tallwyn-LoRa", "address=10.73.1.2"},
        {"netsh", "advfirewall", "firewall", "add", "rule", "name=Tallwyn LoRa ping", "dir=in"},
        {"prog", ""},
        {"prog", "tab\there", "quote\"inside", "with space\"quote"},
        {"prog", "trailing slash\\", "C:\\dir with space\\", "a\\\\\"b", "\\\\server\\share"},
        {"C:\\Program Files\\x.exe", "ünïcödé wörds", "-takeover"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args(c.begin() + 1, c.end());
        // CommandLineToArgvW only takes UTF-16, so the built UTF-8 line is widened first. The
        // accented case checks that the text survives widen and narrow unchanged.
        std::wstring line = win::widen(windowsCommandLine(c[0], args));
        int n = 0;
        // The returned array is one LocalAlloc block holding all the pointers and strings, and n
        // receives the argument count. That is why a single LocalFree releases it afterwards.
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> back;
        // Each parsed argument is narrowed back to UTF-8 so the list can be compared directly with
        // the input vector, program name included.
        for (int i = 0; i < n; ++i) back.push_back(win::narrow(argv[i]));
        LocalFree(argv);
        // On a mismatch the built line is printed, to show which quoting went wrong.
        EXPECT_EQ(back, c) << win::narrow(line);
    }
    // An argument with a space is quoted as a whole, including its "name=" prefix, not from the
    // value onward.
    EXPECT_EQ(windowsCommandLine("netsh", {"name=Tallwyn LoRa ping"}),
              "netsh \"name=Tallwyn LoRa ping\"");
    // Arguments with no space, tab or quote stay bare and are joined by single spaces.
    EXPECT_EQ(windowsCommandLine("netsh", {"mtu=576", "store=active"}),
              "netsh mtu=576 store=active");
}

// Codes from 0 to 65535 print in decimal, and anything larger prints as lowercase hex with a 0x
// prefix.
TEST(ExitStatusText, DecimalBelow65536ThenHex) {
    EXPECT_EQ(exitStatusText(1), "exit status 1");
    EXPECT_EQ(exitStatusText(65535), "exit status 65535");
    // 65536 is the first value past the decimal range; it is 0x10000.
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusText(0xC0000005), "exit status 0xc0000005");
}

TEST(RunHidden, ReturnsTrimmedOutputAndExitStatus) {
    // Echo's trailing spaces and cmd's line ending are trimmed from the returned output.
    auto r = runHidden("cmd", {"/c", "echo   hello   "});
    EXPECT_TRUE(r.status) << r.status.error().msg;
    EXPECT_EQ(r.output, "hello");

    // In cmd, "&" chains two commands. The output is still returned when the exit status is a
    // failure, and the error message is exactly exitStatusText of the code.
    r = runHidden("cmd", {"/c", "echo failing& exit 1"});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().msg, "exit status 1");
    EXPECT_EQ(r.output, "failing");

    // 70000 is above 65535, so it is reported in hex: 65536 + 4464 = 0x11170.
    r = runHidden("cmd", {"/c", "exit 70000"});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().msg, "exit status 0x11170");
}

TEST(RunHidden, StandardErrorJoinsStandardOutput) {
    // "err>&2" sends the second echo to standard error. The order checks below show both streams
    // arrive through one channel in the order they were written.
    auto r = runHidden("cmd", {"/c", "echo out& echo err>&2& echo again"});
    EXPECT_TRUE(r.status);
    EXPECT_THAT(r.output, HasSubstr("out"));
    EXPECT_THAT(r.output, HasSubstr("err"));
    EXPECT_LT(r.output.find("out"), r.output.find("err"));
    EXPECT_LT(r.output.find("err"), r.output.find("again"));
}

// A netsh.exe planted beside the executable and in the current folder never runs: the
// system folder's program does.
TEST(RunHidden, RunsTheSystemFoldersProgramNotAPlantedOne) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    std::filesystem::path planted = dir / L"netsh.exe";
    // A helper program from the test's folder is copied there under the name netsh.exe.
    // Overwriting keeps a copy left by an earlier run from failing the copy.
    std::filesystem::copy_file(dir / L"tallwyn-planted.exe", planted,
                               std::filesystem::copy_options::overwrite_existing);
    auto cwd = std::filesystem::current_path();
    // The current folder is moved to the same place, so the planted copy sits in both the
    // executable's folder and the current folder.
    std::filesystem::current_path(dir);
    auto r = runHidden("netsh", {"interface", "show", "interface"});
    // Even when named by its full path, the planted copy is not started; the expectations below
    // require a "cannot start" failure.
    auto plantedItself = runHidden((dir / L"netsh.exe").string(), {});
    // The current folder and the planted file are restored before any ASSERT can return early, so
    // a failing run leaves nothing behind.
    std::filesystem::current_path(cwd);
    std::filesystem::remove(planted);
    // Only the planted program's output is ruled out. The real netsh is not required to succeed
    // here.
    EXPECT_NE(r.output, "planted netsh ran");
    ASSERT_FALSE(plantedItself.status);
    EXPECT_THAT(plantedItself.status.error().msg, StartsWith("cannot start "));

    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // A bare name gets ".exe" added and is resolved in the system folder. A name that already ends
    // in ".exe" keeps its name.
    auto p = systemProgram("netsh");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, std::filesystem::path(system) / L"netsh.exe");
    EXPECT_EQ(*systemProgram("route.exe"), std::filesystem::path(system) / L"route.exe");
}

TEST(RunHidden, MissingProgramIsAnError) {
    // The failure message starts with the program name as it was given.
    auto r = runHidden("tallwyn-no-such-program", {"x"});
    ASSERT_FALSE(r.status);
    EXPECT_THAT(r.status.error().msg, StartsWith("cannot start tallwyn-no-such-program: "));
}

// Several commands at once each get their own output and end.
TEST(RunHidden, ConcurrentCallsKeepTheirOutputApart) {
    std::vector<std::thread> threads;
    // The results are sized up front, so each thread writes only its own slot and needs no lock.
    std::vector<hiddenResult> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            results[i] = runHidden("cmd", {"/c", "echo run" + std::to_string(i)});
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].output, "run" + std::to_string(i));
}

// A scripted netsh: each call is recorded and answered from a queue of outcomes.
struct scriptedNetsh {
    // Each entry holds the program name followed by its arguments, which is the shape of the
    // expected command lists below.
    std::vector<std::vector<std::string>> calls;
    // The answer is given only the arguments, without the name. So a[2] and a[3] index the third
    // and fourth netsh arguments.
    std::function<hiddenResult(const std::vector<std::string>&)> answer;
    // Requested waits are recorded instead of slept, so the retry tests run at once.
    std::vector<std::chrono::milliseconds> pauses;

    // The returned function captures this, so the scriptedNetsh must outlive every use of it.
    runHiddenFn run() {
        return [this](const std::string& name, const std::vector<std::string>& args) {
            std::vector<std::string> call{name};
            call.insert(call.end(), args.begin(), args.end());
            calls.push_back(call);
            return answer(args);
        };
    }
    std::function<void(std::chrono::milliseconds)> pause() {
        return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
};

// An empty status means success.
hiddenResult ok(std::string out = "") {
    return {std::move(out), {}};
}
// The error text is the same one runHidden gives for that exit code.
hiddenResult failed(std::string out, int code = 1) {
    return {std::move(out), fail(exitStatusText(code))};
}

const std::vector<std::string> setAddress = {
    "netsh",         "interface",         "ipv4",
    "set",           "address",           "name=Tallwyn-LoRa",
    "source=static", "address=10.73.1.2", "mask=255.255.0.0"};
const std::vector<std::string> setMTU = {"netsh",        "interface",    "ipv4",    "set",
                                         "subinterface", "Tallwyn-LoRa", "mtu=576", "store=active"};
// Only when this lookup fails is addRule issued.
const std::vector<std::string> showRule = {"netsh", "advfirewall", "firewall",
                                           "show",  "rule",        "name=Tallwyn LoRa ping"};
const std::vector<std::string> addRule = {"netsh",
                                          "advfirewall",
                                          "firewall",
                                          "add",
                                          "rule",
                                          "name=Tallwyn LoRa ping",
                                          "dir=in",
                                          "action=allow",
                                          "protocol=icmpv4:8,any",
                                          "remoteip=10.73.0.0/16"};

// The first two address attempts fail and the third succeeds. Each failure is followed by one 500
// ms pause, and the found rule means no add. An empty log shows that retried failures write
// nothing.
TEST(ConfigureAdapter, RetriesTheAddressThenSetsMTUAndFindsTheRule) {
    scriptedNetsh netsh;
    int addressTries = 0;
    netsh.answer = [&](const std::vector<std::string>& a) {
        if (a[3] == "address" && ++addressTries <= 2) return failed("The interface is unknown.");
        return ok();
    };
    testing::logCapture log;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, netsh.run(), netsh.pause()));
    EXPECT_THAT(netsh.calls, ElementsAre(setAddress, setAddress, setAddress, setMTU, showRule));
    EXPECT_THAT(netsh.pauses,
                ElementsAre(std::chrono::milliseconds(500), std::chrono::milliseconds(500)));
    EXPECT_EQ(log.text(), "");
}

// Every call fails. There are 20 attempts, each followed by a pause, including the last one.
// Neither the MTU step nor the firewall step is reached.
TEST(ConfigureAdapter, GivesUpAfterTwentyAddressFailures) {
    scriptedNetsh netsh;
    int n = 0;
    netsh.answer = [&](const std::vector<std::string>&) {
        return failed("Element not found. (" + std::to_string(++n) + ")");
    };
    auto st = configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, netsh.run(), netsh.pause());
    ASSERT_FALSE(st);
    // The error carries the status and output of the last attempt, as "(20)" shows.
    EXPECT_EQ(st.error().msg, "netsh set address: exit status 1: Element not found. (20)");
    EXPECT_EQ(netsh.calls, std::vector<std::vector<std::string>>(20, setAddress));
    EXPECT_EQ(netsh.pauses.size(), 20u);
}

// The address succeeds, so there are no pauses. The MTU step, the rule lookup and the rule add all
// fail, yet configuration still succeeds and each of the two failing steps leaves one log line.
TEST(ConfigureAdapter, OptionalStepsFailWithLogLinesOnly) {
    scriptedNetsh netsh;
    netsh.answer = [&](const std::vector<std::string>& a) {
        if (a[3] == "subinterface") return failed("mtu refused", 5);
        if (a[2] == "show") return failed("No rules match the specified criteria.");
        if (a[2] == "add") return failed("firewall off", 2);
        return ok();
    };
    testing::logCapture log;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, netsh.run(), netsh.pause()));
    EXPECT_THAT(netsh.calls, ElementsAre(setAddress, setMTU, showRule, addRule));
    EXPECT_THAT(log.text(), HasSubstr(" netsh mtu: exit status 5: mtu refused\n"));
    EXPECT_THAT(log.text(), HasSubstr(" firewall rule: exit status 2: firewall off\n"));
    EXPECT_TRUE(netsh.pauses.empty());
}

// Wine's netsh accepts every command, so the real path runs end to end there (on
// Windows it would change the machine's network settings).
TEST(ConfigureAdapter, RunsTheSystemNetshUnderWine) {
    // ntdll only exports wine_get_version under Wine.
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "not under Wine";
    // With no runner or pause passed, the call goes to the real system netsh.
    EXPECT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 200, 7}));
}

}  // namespace
}  // namespace tallwyn::platform
