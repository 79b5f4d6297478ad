// Route mode's commands on both systems, the default-route check, and the Linux route
// through a real adapter in the test program's namespace.
#include "platform/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/adapter.h"
#include "platform/netns.h"
#include "platform/tun.h"
#include "support/logcapture.h"

namespace tallwyn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using cmd = std::vector<std::string>;

// Joins each routeCommand's program and arguments into one vector so that lists compare directly
// with ElementsAre.
std::vector<cmd> flat(const std::vector<routeCommand>& cs) {
    std::vector<cmd> out;
    for (const auto& c : cs) {
        cmd line{c.program};
        line.insert(line.end(), c.args.begin(), c.args.end());
        out.push_back(line);
    }
    return out;
}

TEST(RouteCommands, WindowsArgumentListsAreExactlyTheNetshOnes) {
    auto use = useRouteCommands(osKind::windows, "Tallwyn-LoRa", "10.73.0.1");
    EXPECT_THAT(
        flat(use),
        ElementsAre(
            cmd{"netsh", "interface", "ipv4", "set", "interface", "Tallwyn-LoRa", "metric=1"},
            cmd{"netsh", "interface", "ipv4", "add", "route", "prefix=0.0.0.0/0",
                "interface=Tallwyn-LoRa", "nexthop=10.73.0.1", "metric=1", "store=active"},
            cmd{"netsh", "interface", "ipv4", "set", "dnsservers", "name=Tallwyn-LoRa",
                "source=static", "address=1.1.1.1", "register=none", "validate=no"},
            cmd{"netsh", "interface", "ipv4", "add", "dnsservers", "name=Tallwyn-LoRa",
                "address=8.8.8.8", "index=2", "validate=no"}));
    // Of the four Windows steps, only the route add (index 1) is essential.
    for (size_t i = 0; i < use.size(); ++i) EXPECT_EQ(use[i].essential, i == 1);
    EXPECT_THAT(flat(stopRouteCommands(osKind::windows, "Tallwyn-LoRa", "10.73.0.1")),
                ElementsAre(cmd{"netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/0",
                                "interface=Tallwyn-LoRa", "nexthop=10.73.0.1"},
                            cmd{"netsh", "interface", "ipv4", "delete", "dnsservers",
                                "name=Tallwyn-LoRa", "address=all", "validate=no"},
                            cmd{"netsh", "interface", "ipv4", "set", "interface", "Tallwyn-LoRa",
                                "metric=automatic"}));
    // The single listing command is wrapped in a one-element vector so flat can be reused.
    EXPECT_THAT(flat({defaultRoutesCommand(osKind::windows)}),
                ElementsAre(cmd{"route", "print", "-4", "0.0.0.0"}));
}

TEST(RouteCommands, LinuxUsesIpAndResolvectl) {
    auto use = useRouteCommands(osKind::linux, "Tallwyn-LoRa", "10.73.0.1");
    EXPECT_THAT(flat(use),
                ElementsAre(cmd{"ip", "route", "replace", "default", "via", "10.73.0.1", "dev",
                                "Tallwyn-LoRa", "metric", "1"},
                            cmd{"resolvectl", "dns", "Tallwyn-LoRa", "1.1.1.1", "8.8.8.8"},
                            cmd{"resolvectl", "domain", "Tallwyn-LoRa", "~."}));
    EXPECT_TRUE(use[0].essential);
    // Both resolvectl steps are marked as optional programs; the route is the essential step.
    EXPECT_TRUE(use[1].optionalProgram && use[2].optionalProgram);
    EXPECT_THAT(flat(stopRouteCommands(osKind::linux, "Tallwyn-LoRa", "10.73.0.1")),
                ElementsAre(cmd{"ip", "route", "delete", "default", "via", "10.73.0.1", "dev",
                                "Tallwyn-LoRa", "metric", "1"},
                            cmd{"resolvectl", "revert", "Tallwyn-LoRa"}));
}

// own is true when the listing shows a default route that does not go through our adapter, i.e.
// the PC has a way out of its own. On Linux, a route without a gateway (wg0) and multipath nexthop
// lines count. Unreachable and blackhole defaults do not count, and neither does an empty listing.
// A default on Tallwyn-LoRa2 counts, because a name match must be exact.
TEST(OwnDefaultRoute, TableOfListings) {
    struct tc {
        osKind os;
        std::string output;
        bool own;
    };
    const std::string winHead =
        "===========================================================================\n"
        "IPv4 Route Table\n"
        "Active Routes:\n"
        "Network Destination        Netmask          Gateway       Interface  Metric\n";
    const std::vector<tc> cases = {
        {osKind::linux, "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.23 metric 100\n",
         true},
        {osKind::linux, "default via 10.73.0.1 dev Tallwyn-LoRa metric 1 \n", false},
        {osKind::linux,
         "default via 10.73.0.1 dev Tallwyn-LoRa metric 1\n"
         "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n",
         true},
        {osKind::linux, "default dev wg0 scope link\n", true},
        {osKind::linux,
         "default proto static metric 1024 pref medium\n"
         "\tnexthop via 10.0.0.1 dev eth0 weight 1\n"
         "\tnexthop via 10.0.1.1 dev eth1 weight 1\n",
         true},
        {osKind::linux, "unreachable default metric 4278198272\n", false},
        {osKind::linux, "blackhole default\n", false},
        {osKind::linux, "", false},
        // A name that merely starts like ours is another interface.
        {osKind::linux, "default via 10.1.1.1 dev Tallwyn-LoRa2\n", true},
        {osKind::windows,
         winHead + "          0.0.0.0          0.0.0.0      192.168.1.1   192.168.1.23     25\n",
         true},
        {osKind::windows,
         winHead + "          0.0.0.0          0.0.0.0        10.73.0.1      10.73.1.2      2\n",
         false},
        {osKind::windows,
         winHead + "None\nPersistent Routes:\n  Network Address          Netmask  Gateway Address  "
                   "Metric\n"
                   "          0.0.0.0          0.0.0.0      192.168.1.1  Default\n",
         false},
        {osKind::windows,
         "\r\n          0.0.0.0          0.0.0.0      192.168.1.1   192.168.1.23     25\r\n", true},
    };
    // On a mismatch, the message shows the system and the listing that was misjudged.
    for (const auto& c : cases)
        EXPECT_EQ(ownDefaultRoute(c.os, c.output, "Tallwyn-LoRa", "10.73.1.2"), c.own)
            << (c.os == osKind::linux ? "linux: " : "windows: ") << c.output;
}

// Same recording double as in the adapter tests, without pauses.
struct recorder {
    std::vector<cmd> calls;
    std::function<hiddenResult(const cmd&)> answer = [](const cmd&) { return hiddenResult{}; };
    runHiddenFn run() {
        return [this](const std::string& name, const cmd& args) {
            cmd call{name};
            call.insert(call.end(), args.begin(), args.end());
            calls.push_back(call);
            return answer(call);
        };
    }
};

// has(false) makes the presence check report every program as installed except resolvectl.
TEST(UseRoute, OnlyTheRouteIsEssentialAndMissingResolvectlIsSkipped) {
    auto has = [](bool resolvectl) {
        return [resolvectl](const std::string& p) { return p != "resolvectl" || resolvectl; };
    };
    {
        recorder r;
        // The DNS step fails, yet useRoute succeeds: all three commands run and the failure is
        // logged with the program and its bracketed arguments.
        r.answer = [](const cmd& c) {
            return c[1] == "dns" ? hiddenResult{"Link 9: not managed", fail("exit status 1")}
                                 : hiddenResult{};
        };
        testing::logCapture log;
        EXPECT_TRUE(useRoute("Tallwyn-LoRa", "10.73.0.1", r.run(), has(true)));
        EXPECT_EQ(r.calls.size(), 3u);
        EXPECT_THAT(log.text(), HasSubstr(" resolvectl [dns Tallwyn-LoRa 1.1.1.1 8.8.8.8]: exit "
                                          "status 1: Link 9: not managed\n"));
    }
    {
        recorder r;
        testing::logCapture log;
        // Without resolvectl only the route command runs. find equal to rfind shows that the
        // skipped DNS and domain steps produce a single "not installed" line between them.
        EXPECT_TRUE(useRoute("Tallwyn-LoRa", "10.73.0.1", r.run(), has(false)));
        EXPECT_EQ(r.calls.size(), 1u);
        EXPECT_THAT(
            log.text(),
            HasSubstr(" resolvectl is not installed: DNS servers not set on Tallwyn-LoRa\n"));
        EXPECT_EQ(log.text().find("resolvectl is not installed"),
                  log.text().rfind("resolvectl is not installed"));
        r.calls.clear();
        // Stopping without resolvectl runs only the route delete.
        stopRoute("Tallwyn-LoRa", "10.73.0.1", r.run(), has(false));
        EXPECT_THAT(r.calls, ElementsAre(cmd{"ip", "route", "delete", "default", "via", "10.73.0.1",
                                             "dev", "Tallwyn-LoRa", "metric", "1"}));
    }
    {
        recorder r;
        // The route is essential, so its failure ends useRoute after the first call with "cannot
        // add the route through <gateway>: <output>". The failure is logged as well.
        r.answer = [](const cmd& c) {
            return c[0] == "ip"
                       ? hiddenResult{"Error: Nexthop has invalid gateway.", fail("exit status 2")}
                       : hiddenResult{};
        };
        testing::logCapture log;
        auto st = useRoute("Tallwyn-LoRa", "10.73.0.1", r.run(), has(true));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg,
                  "cannot add the route through 10.73.0.1: Error: Nexthop has invalid gateway.");
        EXPECT_EQ(r.calls.size(), 1u);
        EXPECT_THAT(log.text(), HasSubstr(" ip [route replace default via 10.73.0.1 dev "
                                          "Tallwyn-LoRa metric 1]: exit status 2: Error: Nexthop "
                                          "has invalid gateway.\n"));
    }
    // When the route listing itself fails, ownInternetNow returns nullopt, meaning unknown, rather
    // than false.
    recorder failing;
    failing.answer = [](const cmd&) { return hiddenResult{"", fail("exit status 1")}; };
    EXPECT_EQ(ownInternetNow("Tallwyn-LoRa", "10.73.1.2", failing.run()), std::nullopt);
}

// The route through a real adapter, and the check reading the real table.
TEST(UseRoute, RealDefaultRouteThroughTheAdapter) {
    // A fresh adapter in the private namespace has no default route, so there is no way out of our
    // own.
    REQUIRE_PRIVATE_NETWORK();
    boost::asio::io_context io;
    auto dev = createTun(io.get_executor(), "Tallwyn-LoRa", "Tallwyn", 576);
    ASSERT_TRUE(dev) << dev.error().msg;
    ASSERT_TRUE(configureAdapter("Tallwyn-LoRa", {10, 73, 1, 2}));
    EXPECT_EQ(ownInternetNow("Tallwyn-LoRa", "10.73.1.2", runHidden), false);

    // Once our default route exists, the check still answers false, because the only default goes
    // through our adapter.
    ASSERT_TRUE(useRoute("Tallwyn-LoRa", "10.73.0.1", runHidden));
    auto shown = runHidden("ip", {"-4", "route", "show", "default"});
    EXPECT_THAT(shown.output, HasSubstr("default via 10.73.0.1 dev Tallwyn-LoRa metric 1"));
    EXPECT_EQ(ownInternetNow("Tallwyn-LoRa", "10.73.1.2", runHidden), false);

    // Another way out appears: this PC has internet of its own.
    auto uplink = createTun(io.get_executor(), "tw-uplink", "", 1500);
    ASSERT_TRUE(uplink) << uplink.error().msg;
    runHidden("ip", {"address", "add", "192.0.2.10/24", "dev", "tw-uplink"});
    runHidden("ip", {"link", "set", "tw-uplink", "up"});
    ASSERT_TRUE(
        runHidden("ip", {"route", "add", "default", "via", "192.0.2.1", "metric", "100"}).status);
    EXPECT_EQ(ownInternetNow("Tallwyn-LoRa", "10.73.1.2", runHidden), true);

    // stopRoute removes only our default route; the uplink's default stays in place.
    stopRoute("Tallwyn-LoRa", "10.73.0.1", runHidden);
    shown = runHidden("ip", {"-4", "route", "show", "default"});
    EXPECT_THAT(shown.output, Not(HasSubstr("Tallwyn-LoRa")));
}

}  // namespace
}  // namespace tallwyn::platform
