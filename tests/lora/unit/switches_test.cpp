/*
 * Tests shareSwitch and ownInternetCheck. shareSwitch either shares this PC's internet, with a
 * gateway, a proxy on port 3128 and an optional firewall rule, or uses another node's shared
 * internet through a default route or the system proxy. ownInternetCheck caches the answer of a
 * connectivity probe. The world struct supplies every shareOps hook as a fake that records what it
 * was asked, in order, and answers as each test scripts, and its run helper drives one switch to
 * completion. Tests then compare the recorded events, commands, routes, proxy writes and captured
 * log text.
 */
#include "sharing/switches.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "../../support/logcapture.h"

using namespace tallwyn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using cmdList = std::vector<std::string>;

namespace {

struct world;

struct fakeGateway : sharedGateway {
    world& w;
    explicit fakeGateway(world& w) : w(w) {}
    // close records an event and writes a log line, so tests can check its order against the
    // switch's own messages.
    asio::awaitable<void> close() override;
    // A fixed count, so a test can check that shareFlows passes it through.
    uint64_t flowsStarted() const override { return 7; }
    void inject(std::vector<uint8_t>) override {}
};

struct fakeProxy : sharedProxy {
    world& w;
    std::string a;
    fakeProxy(world& w, std::string a) : w(w), a(std::move(a)) {}
    std::string addr() const override { return a; }
    asio::awaitable<void> close() override;
};

// Records everything the switches ask of the system, in order, and answers as scripted.
struct world {
    asio::io_context io;
    std::vector<std::string> events;
    // Each run call appends its name and arguments, and the entry's index is the key looked up in
    // failAt.
    std::vector<std::pair<std::string, cmdList>> commands;
    std::map<size_t, platform::hiddenResult> failAt;  // command index -> result
    bool gatewayFails = false;
    bool proxyFails = false;
    // A nonzero delay makes newGateway suspend on a timer, so another switch can start while
    // sharing is half set up.
    std::chrono::milliseconds gatewayDelay{0};
    // This is what lastGateway returns; reset it to model no gateway being heard.
    std::optional<ipv4Addr> heard = ipv4Addr{10, 73, 0, 1};
    Status proxySetting = Status{};
    std::vector<std::string> proxyWrites;

    Status routeResult = Status{};
    std::vector<std::string> routes;

    // firewall sets shareOps::firewallRule, and false skips the firewall commands entirely.
    shareOps ops(bool firewall = true) {
        shareOps o;
        o.firewallRule = firewall;
        o.routeOn = [this](std::string name, std::string gwip) -> asio::awaitable<Status> {
            routes.push_back("on " + name + " " + gwip);
            co_return routeResult;
        };
        o.routeOff = [this](std::string name, std::string gwip) -> asio::awaitable<void> {
            routes.push_back("off " + name + " " + gwip);
            co_return;
        };
        o.newGateway = [this]() -> asio::awaitable<Result<std::shared_ptr<sharedGateway>>> {
            if (gatewayDelay.count()) {
                asio::steady_timer t(io, gatewayDelay);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (gatewayFails) co_return fail("gateway: CreateNIC: no room");
            events.push_back("gateway up");
            co_return std::make_shared<fakeGateway>(*this);
        };
        o.newProxy =
            [this](std::string addr) -> asio::awaitable<Result<std::shared_ptr<sharedProxy>>> {
            if (proxyFails) co_return fail("listen tcp " + addr + ": address in use");
            events.push_back("proxy up " + addr);
            co_return std::make_shared<fakeProxy>(*this, addr);
        };
        o.run = [this](std::string name, cmdList args) -> asio::awaitable<platform::hiddenResult> {
            size_t i = commands.size();
            commands.emplace_back(name, args);
            auto it = failAt.find(i);
            // Unscripted commands succeed with the output "Ok.", so a rule show finds the rule and
            // no add follows.
            if (it != failAt.end()) co_return it->second;
            co_return platform::hiddenResult{"Ok.", Status{}};
        };
        o.setSystemProxy = [this](std::string addr) -> asio::awaitable<Status> {
            proxyWrites.push_back("set " + addr);
            co_return proxySetting;
        };
        o.restoreSystemProxy = [this]() -> asio::awaitable<void> {
            proxyWrites.push_back("restore");
            co_return;
        };
        o.adapterName = [] { return Result<std::string>("Tallwyn-LoRa"); };
        o.lastGateway = [this] { return heard; };
        return o;
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(a), [&](std::exception_ptr ep, T v) {
            // Rethrowing from the handler lets an exception escape io.run and fail the test,
            // instead of leaving out empty.
            if (ep) std::rethrow_exception(ep);
            out = std::move(v);
        });
        // restart is needed because the previous run left the io_context stopped.
        io.restart();
        io.run();
        return std::move(*out);
    }
};

asio::awaitable<void> fakeGateway::close() {
    w.events.push_back("gateway closed");
    logLine("gateway: closed (0 TCP, 0 UDP flows, 0 refused)");
    co_return;
}
asio::awaitable<void> fakeProxy::close() {
    w.events.push_back("proxy closed");
    co_return;
}

// A failed command carries the given output and the error "exit status 1". The switch logs it as
// the error followed by that output.
platform::hiddenResult failed(std::string out) {
    return {std::move(out), fail("exit status 1")};
}

// This node's address; sharing listens on it at port 3128.
const ipv4Addr me{10, 73, 1, 2};

}  // namespace

TEST(ShareSwitch, SharingOnAndOffInOrder) {
    tallwyn::testing::logCapture logs;
    world w;
    // The "2" argument is the firmware protocol, and "1" is refused for both sharing and use. The
    // last argument picks route mode (true) over system-proxy mode.
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", false);

    ASSERT_TRUE(w.run(s.setShare(true)));
    EXPECT_TRUE(s.sharing());
    EXPECT_EQ(s.shareFlows(), 7u);
    // The gateway comes up before the proxy.
    EXPECT_EQ(w.events, (std::vector<std::string>{"gateway up", "proxy up 10.73.1.2:3128"}));
    // The rule exists (show succeeds), so nothing is added.
    ASSERT_EQ(w.commands.size(), 1u);
    EXPECT_EQ(w.commands[0].second, (cmdList{"advfirewall", "firewall", "show", "rule",
                                             "name=Tallwyn LoRa gateway proxy"}));
    EXPECT_NE(
        logs.text().find(
            "LoRa network: sharing this PC's internet as gateway 10.73.1.2 (proxy 10.73.1.2:3128)"),
        std::string::npos);

    // A second switch to the same value does nothing at all.
    ASSERT_TRUE(w.run(s.setShare(true)));
    EXPECT_EQ(w.commands.size(), 1u);
    EXPECT_EQ(w.events.size(), 2u);

    ASSERT_TRUE(w.run(s.setShare(false)));
    EXPECT_FALSE(s.sharing());
    // Shutdown runs in reverse order, proxy first and then gateway, and the gateway's close line
    // is logged before the stopped-sharing line.
    EXPECT_EQ(w.events[2], "proxy closed");
    EXPECT_EQ(w.events[3], "gateway closed");
    const std::string text = logs.text();
    auto closed = text.find("gateway: closed");
    auto stopped = text.find("LoRa network: stopped sharing internet");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(closed, stopped);
    EXPECT_EQ(w.commands.size(), 1u);  // the firewall rule stays

    const auto before = logs.text();
    // Switching off while already off is a no-op that logs nothing.
    ASSERT_TRUE(w.run(s.setShare(false)));
    EXPECT_EQ(logs.text(), before);
}

TEST(ShareSwitch, FirewallRuleAddedWhenMissingAndAFailedAddIsOnlyLogged) {
    tallwyn::testing::logCapture logs;
    world w;
    // Command 0 is the rule show, which now fails, so command 1 adds the rule, and that add fails
    // too.
    w.failAt[0] = failed("No rules match the specified criteria.");
    w.failAt[1] = failed("The requested operation requires elevation.");
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", false);
    ASSERT_TRUE(w.run(s.setShare(true)));
    ASSERT_EQ(w.commands.size(), 2u);
    EXPECT_EQ(w.commands[1].second,
              (cmdList{"advfirewall", "firewall", "add", "rule", "name=Tallwyn LoRa gateway proxy",
                       "dir=in", "action=allow", "protocol=TCP", "localport=3128",
                       "remoteip=10.73.0.0/16"}));
    EXPECT_NE(logs.text().find(
                  "firewall rule: exit status 1: The requested operation requires elevation."),
              std::string::npos);
    // A failed add is only logged, and sharing stays on.
    EXPECT_TRUE(s.sharing());
}

TEST(ShareSwitch, NoFirewallStepWhereNoneIsNeeded) {
    world w;
    shareSwitch s(w.io.get_executor(), w.ops(false), me, "2", false);
    ASSERT_TRUE(w.run(s.setShare(true)));
    // With firewallRule false, no command runs at all.
    EXPECT_TRUE(w.commands.empty());
}

TEST(ShareSwitch, RefusalsLeaveThePreviousState) {
    struct row {
        const char* name;
        std::string proto;
        bool gatewayFails, proxyFails;
        std::string want;
        std::vector<std::string> events;
    };
    const std::vector<row> rows = {
        {"old firmware",
         "1",
         false,
         false,
         "the board's firmware is too old for internet sharing: update it",
         {}},
        {"gateway fails", "2", true, false, "gateway: CreateNIC: no room", {}},
        {"proxy fails",
         "2",
         false,
         true,
         "cannot start the gateway proxy: listen tcp 10.73.1.2:3128: address in use",
         {"gateway up", "gateway closed"}},
    };
    // Each row starts from off. No row may run a firewall command or leave sharing on, and a proxy
    // failure closes the gateway already started.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tallwyn::testing::logCapture logs;
        world w;
        w.gatewayFails = r.gatewayFails;
        w.proxyFails = r.proxyFails;
        shareSwitch s(w.io.get_executor(), w.ops(), me, r.proto, false);
        auto st = w.run(s.setShare(true));
        ASSERT_FALSE(st);
        // Gateway errors pass through unchanged, while proxy errors gain a prefix.
        EXPECT_EQ(st.error().msg, r.want);
        EXPECT_FALSE(s.sharing());
        EXPECT_EQ(w.events, r.events);
        EXPECT_TRUE(w.commands.empty());
        if (r.proxyFails) {
            EXPECT_NE(logs.text().find("gateway: closed (0 TCP, 0 UDP flows, 0 refused)"),
                      std::string::npos);
        }
    }
}

TEST(ShareSwitch, RouteModeAddsAndRemovesTheRouteOfTheGatewayTakenAtSwitchTime) {
    tallwyn::testing::logCapture logs;
    world w;
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", true);
    ASSERT_TRUE(w.run(s.setUse(true)));
    EXPECT_EQ(w.routes, (std::vector<std::string>{"on Tallwyn-LoRa 10.73.0.1"}));
    EXPECT_TRUE(s.using_());
    // gatewayForClient reports the gateway in use, and only route mode sets it.
    EXPECT_EQ(s.gatewayForClient(), (ipv4Addr{10, 73, 0, 1}));
    EXPECT_NE(logs.text().find("LoRa network: using shared internet via 10.73.0.1 (default route)"),
              std::string::npos);

    // Another gateway heard since does not move what is undone.
    w.heard = ipv4Addr{10, 73, 9, 9};
    ASSERT_TRUE(w.run(s.setUse(false)));
    EXPECT_EQ(w.routes.back(), "off Tallwyn-LoRa 10.73.0.1");
    EXPECT_FALSE(s.gatewayForClient());
    EXPECT_TRUE(w.proxyWrites.empty());
    EXPECT_NE(logs.text().find("LoRa network: stopped using shared internet via 10.73.0.1"),
              std::string::npos);
}

TEST(ShareSwitch, AFailedRouteLeavesUseOff) {
    world w;
    // The route error is passed back word for word, and use stays off.
    w.routeResult = fail("cannot add the route through 10.73.0.1: Element not found.");
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", true);
    auto st = w.run(s.setUse(true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "cannot add the route through 10.73.0.1: Element not found.");
    EXPECT_FALSE(s.using_());
    EXPECT_FALSE(s.gatewayForClient());
}

TEST(ShareSwitch, ProxyModeSetsAndRestoresTheSystemProxy) {
    tallwyn::testing::logCapture logs;
    world w;
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", false);
    ASSERT_TRUE(w.run(s.setUse(true)));
    // Proxy mode points the system proxy at the gateway's port 3128 and runs no commands.
    EXPECT_EQ(w.proxyWrites, (std::vector<std::string>{"set 10.73.0.1:3128"}));
    EXPECT_TRUE(w.commands.empty());
    EXPECT_FALSE(s.gatewayForClient());  // proxy mode sends nothing to the gateway's node
    EXPECT_NE(
        logs.text().find(
            "LoRa network: using shared internet via 10.73.0.1 (system proxy 10.73.0.1:3128)"),
        std::string::npos);
    ASSERT_TRUE(w.run(s.setUse(false)));
    EXPECT_EQ(w.proxyWrites.back(), "restore");

    // A refused proxy setting leaves use off and is reported unchanged.
    w.proxySetting = fail("no system proxy here");
    auto st = w.run(s.setUse(true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "no system proxy here");
    EXPECT_FALSE(s.using_());
}

TEST(ShareSwitch, UseRefusals) {
    {
        world w;
        w.heard.reset();
        shareSwitch s(w.io.get_executor(), w.ops(), me, "2", true);
        // Using requires a gateway heard on the network.
        EXPECT_EQ(w.run(s.setUse(true)).error().msg, "no gateway heard on the LoRa network");
    }
    {
        world w;
        shareSwitch s(w.io.get_executor(), w.ops(), me, "1", true);
        // Old firmware gets its own message for use, distinct from the sharing refusal.
        EXPECT_EQ(w.run(s.setUse(true)).error().msg,
                  "the board's firmware is too old for shared internet: update it");
    }
    {
        world w;
        shareSwitch s(w.io.get_executor(), w.ops(), me, "2", true);
        ASSERT_TRUE(w.run(s.setShare(true)));
        w.commands.clear();
        // Sharing and using exclude each other in both directions, and the refused use adds no
        // route.
        EXPECT_EQ(w.run(s.setUse(true)).error().msg, "this PC is sharing its own internet");
        EXPECT_TRUE(w.routes.empty());
        ASSERT_TRUE(w.run(s.setShare(false)));
        ASSERT_TRUE(w.run(s.setUse(true)));
        EXPECT_EQ(w.run(s.setShare(true)).error().msg,
                  "this PC uses another gateway's internet; stop that first");
    }
    {
        // Switching off while not using touches nothing.
        world w;
        shareSwitch s(w.io.get_executor(), w.ops(), me, "2", false);
        ASSERT_TRUE(w.run(s.setUse(false)));
        EXPECT_TRUE(w.proxyWrites.empty());
        EXPECT_TRUE(w.routes.empty());
    }
}

TEST(ShareSwitch, SwitchesTakeTurns) {
    // A use switch that arrives while sharing is still starting waits for it, then sees it.
    world w;
    w.gatewayDelay = 50ms;
    shareSwitch s(w.io.get_executor(), w.ops(), me, "2", true);
    std::optional<Status> share, use;
    // The gateway delay suspends setShare on a timer, so setUse starts while sharing is not yet
    // on. The error setUse returns shows that it waited for setShare to finish.
    asio::co_spawn(w.io, s.setShare(true), [&](std::exception_ptr, Status st) { share = st; });
    asio::co_spawn(w.io, s.setUse(true), [&](std::exception_ptr, Status st) { use = st; });
    w.io.run();
    ASSERT_TRUE(share && use);
    EXPECT_TRUE(*share);
    ASSERT_FALSE(*use);
    EXPECT_EQ(use->error().msg, "this PC is sharing its own internet");
}

TEST(OwnInternet, AskedAtMostOnceIn30Seconds) {
    asio::io_context io;
    int probes = 0;
    bool probeFails = false;
    bool answer = true;
    // The probe counts its calls, and std::nullopt stands for a probe that could not decide.
    ownInternetCheck c([&]() -> asio::awaitable<std::optional<bool>> {
        ++probes;
        if (probeFails) co_return std::nullopt;
        co_return answer;
    });
    std::chrono::steady_clock::time_point t{};
    t += 1h;
    c.now = [&] { return t; };
    auto ask = [&] {
        std::optional<bool> out;
        asio::co_spawn(io, c.check(), [&](std::exception_ptr, bool v) { out = v; });
        io.restart();
        io.run();
        return *out;
    };
    EXPECT_TRUE(ask());
    answer = false;
    t += 10s;
    // Ten seconds after the first probe, the cached true is returned without calling the probe.
    EXPECT_TRUE(ask());
    EXPECT_EQ(probes, 1);
    t += 20s;
    // At 30 s the cached answer has expired, so the probe runs and its false is returned.
    EXPECT_FALSE(ask());
    EXPECT_EQ(probes, 2);
    // A failing probe keeps the last answer and is not retried within 30 s either.
    answer = true;
    probeFails = true;
    t += 30s;
    // The failed probe at 60 s still counts as an attempt, and the previous false is returned.
    EXPECT_FALSE(ask());
    t += 5s;
    probeFails = false;
    // Five seconds later the probe would succeed, but 30 s have not passed since the failed
    // attempt, so it is not called.
    EXPECT_FALSE(ask());
    EXPECT_EQ(probes, 3);
}
