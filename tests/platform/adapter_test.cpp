// Adapter set-up with `ip`: the commands over a recording double, then for real on a
// TUN device in the test program's namespace, where an idle link must stay silent.
#include "platform/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/netns.h"
#include "platform/tun.h"
#include "support/logcapture.h"

namespace tallwyn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using cmd = std::vector<std::string>;

// Recording double for the command runner. run() appends the program name and its arguments to
// calls as one vector, then returns whatever answer gives for it; the default answer succeeds.
// pause() records each requested delay instead of sleeping. Both lambdas capture this, so the
// scriptedIp must outlive the functions they return.
struct scriptedIp {
    std::vector<cmd> calls;
    std::function<hiddenResult(const cmd&)> answer = [](const cmd&) { return hiddenResult{}; };
    std::vector<std::chrono::milliseconds> pauses;

    runHiddenFn run() {
        return [this](const std::string& name, const cmd& args) {
            cmd call{name};
            call.insert(call.end(), args.begin(), args.end());
            calls.push_back(call);
            return answer(call);
        };
    }
    std::function<void(std::chrono::milliseconds)> pause() {
        return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
};

// Builds a failing result whose status message is exitStatusText(code). For example, failed("mtu
// refused", 2) shows up in the log as "exit status 2: mtu refused".
hiddenResult failed(std::string out, int code = 1) {
    return {std::move(out), fail(exitStatusText(code))};
}

// The exact command vectors the tests expect; the answer lambdas match them with ==, so any
// argument change in configureAdapter must be mirrored here.
const cmd setAddress = {"ip", "address", "replace", "10.73.1.2/16", "dev", "Tallwyn-LoRa"};
const cmd setMTU = {"ip", "link", "set", "dev", "Tallwyn-LoRa", "mtu", "576"};
const cmd ipv6Off = {"sysctl", "-q", "-w", "net/ipv6/conf/Tallwyn-LoRa/disable_ipv6=1"};
const cmd linkUp = {"ip", "link", "set", "dev", "Tallwyn-LoRa", "multicast", "off", "up"};

// The answer fails only the first two address attempts (addressTries 1 and 2) and lets the third
// succeed. That gives three setAddress calls and one 500 ms pause after each failure, so two
// pauses. The IPv6 step comes before the MTU step.
TEST(ConfigureAdapterLinux, RetriesTheAddressThenSilencesIPv6SetsMTUAndComesUp) {
    scriptedIp ip;
    int addressTries = 0;
    ip.answer = [&](const cmd& c) {
        if (c == setAddress && ++addressTries <= 2) return failed("Cannot find device");
        return hiddenResult{};
    };
    testing::logCapture log;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, ip.run(), ip.pause()));
    EXPECT_THAT(ip.calls, ElementsAre(setAddress, setAddress, setAddress, ipv6Off, setMTU, linkUp));
    EXPECT_THAT(ip.pauses,
                ElementsAre(std::chrono::milliseconds(500), std::chrono::milliseconds(500)));
    // Retries that end in success leave nothing in the log.
    EXPECT_EQ(log.text(), "");
}

// Every call fails, and the counter n puts the attempt number in the output. The final error
// ending in "(20)" shows that the message carries the last attempt's output. There are 20 pauses,
// one after every failure including the last.
TEST(ConfigureAdapterLinux, GivesUpAfterTwentyAddressFailures) {
    scriptedIp ip;
    int n = 0;
    ip.answer = [&](const cmd&) {
        return failed("Cannot find device \"Tallwyn-LoRa\" (" + std::to_string(++n) + ")");
    };
    auto st = configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, ip.run(), ip.pause());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "ip set address: exit status 1: Cannot find device \"Tallwyn-LoRa\" (20)");
    EXPECT_EQ(ip.calls, std::vector<cmd>(20, setAddress));
    EXPECT_EQ(ip.pauses.size(), 20u);
}

// The MTU and IPv6 steps may fail and are only logged in the form " <step>: exit status N:
// output", while the configuration still succeeds. The same double is reused with upFails set, so
// the second run's calls pile onto the first's, and only the returned error is checked.
TEST(ConfigureAdapterLinux, OptionalStepsOnlyLogButTheLinkMustComeUp) {
    scriptedIp ip;
    bool upFails = false;
    ip.answer = [&](const cmd& c) {
        if (c == setMTU) return failed("mtu refused", 2);
        if (c == ipv6Off) return failed("sysctl: cannot stat", 255);
        if (c == linkUp && upFails) return failed("RTNETLINK answers: Operation not permitted", 2);
        return hiddenResult{};
    };
    testing::logCapture log;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, ip.run(), ip.pause()));
    EXPECT_THAT(ip.calls, ElementsAre(setAddress, ipv6Off, setMTU, linkUp));
    EXPECT_THAT(log.text(), HasSubstr(" ip mtu: exit status 2: mtu refused\n"));
    EXPECT_THAT(log.text(), HasSubstr(" ipv6 off: exit status 255: sysctl: cannot stat\n"));

    upFails = true;
    auto st = configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}, ip.run(), ip.pause());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "ip link up: exit status 2: RTNETLINK answers: Operation not permitted");
}

// Skipped unless main moved the program into a private network namespace as root. The real device
// is made with MTU 576, and configureAdapter runs with its default runner and pause.
TEST(ConfigureAdapterLinux, ConfiguresARealDeviceThatStaysSilentWhenIdle) {
    REQUIRE_PRIVATE_NETWORK();
    boost::asio::io_context io;
    auto dev = createTun(io.get_executor(), "Tallwyn-LoRa", "Tallwyn", 576);
    ASSERT_TRUE(dev) << dev.error().msg;
    testing::logCapture log;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}));
    EXPECT_EQ(log.text(), "");

    auto shown = runHidden("ip", {"address", "show", "dev", "Tallwyn-LoRa"});
    EXPECT_THAT(shown.output, HasSubstr(" mtu 576 "));
    EXPECT_THAT(shown.output, HasSubstr("inet 10.73.1.2/16 "));
    EXPECT_THAT(shown.output, HasSubstr(",UP,"));
    EXPECT_THAT(shown.output, Not(HasSubstr("inet6")));
    EXPECT_THAT(shown.output, Not(HasSubstr("MULTICAST")));
    auto route = runHidden("ip", {"-4", "route", "show", "dev", "Tallwyn-LoRa"});
    EXPECT_THAT(route.output, HasSubstr("10.73.0.0/16 "));

    // A second configuration of the same address (a rejoin) succeeds too.
    EXPECT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}));

    // Nothing leaves an idle link: no router solicitation, no multicast report, nothing.
    std::vector<std::vector<uint8_t>> got;
    // The batch read runs as a future for 4 seconds; if it is still pending afterwards, no packet
    // left the link. On failure, the message gives the count, the first packet's size and its IP
    // version from the high nibble of the first byte.
    auto read = boost::asio::co_spawn(io, (*dev)->readBatch(got), boost::asio::use_future);
    io.run_for(std::chrono::seconds(4));
    EXPECT_NE(read.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << got.size() << " packet(s) left the idle link, the first of "
        << (got.empty() ? 0 : got[0].size()) << " bytes, version "
        << (got.empty() || got[0].empty() ? 0 : got[0][0] >> 4);
    (*dev)->close();
    // The context is restarted so it can run again after the first run_for returned. Closing the
    // device must then finish the pending read within one second.
    io.restart();
    io.run_for(std::chrono::seconds(1));
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace tallwyn::platform
