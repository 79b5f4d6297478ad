/*
 * Checks the gateway beacon builder and its parser, the gwSeen freshness window, the
 * public-unicast test, and classifyOutbound, which decides whether an outgoing packet goes direct
 * over LoRa, to the gateway, or is dropped with a reason. Clocks are injected (gwSeen::now), and
 * packets come from the testpkt builders.
 */
#include "sharing/netshare.h"

#include <gtest/gtest.h>

#include "packets.h"

using namespace tallwyn;
namespace tp = tallwyn::testpkt;
using namespace std::chrono_literals;

TEST(Beacon, ExactBytes) {
    bytes want = {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11,
                  0xa5, 0x33, 0x0a, 0x49, 0x00, 0x01, 0x0a, 0x49, 0xff, 0xff,
                  0xb8, 0xe2, 0xb8, 0xe2, 0x00, 0x14, 0x00, 0x00};
    std::string payload = "TALLWYN-GW/1";
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(gwBeacon(10, 73, 0, 1), want);
}

TEST(Beacon, ChecksumVerifies) {
    for (ip4 src : {ip4{10, 73, 1, 5}, ip4{10, 73, 254, 254}, ip4{192, 168, 0, 1}}) {
        bytes b = gwBeacon(src[0], src[1], src[2], src[3]);
        // Over a header with a correct checksum, ipChecksum gives 0; one source lies outside 10.73
        // to show the checksum does not depend on the network.
        EXPECT_EQ(ipChecksum(byteView(b).first(20)), 0) << ipString(src);
    }
}

TEST(Beacon, Parse) {
    auto beacon = [](ip4 src = {10, 73, 1, 5}) { return gwBeacon(src[0], src[1], src[2], src[3]); };
    auto with = [&](auto change) {
        bytes b = beacon();
        change(b);
        return b;
    };
    // Four option bytes go after the 20-byte header, with the header length raised to 6 words and
    // the total length to 44, so only the header shape differs from a good beacon.
    bytes options = [&] {
        bytes b = beacon();
        b.insert(b.begin() + 20, {1, 1, 1, 1});
        b[0] = 0x46;
        b[3] = 44;
        return b;
    }();
    struct Case {
        const char* name;
        bytes pkt;
        bool ok;
    } cases[] = {
        {"as built", beacon(), true},
        {"wrong header checksum", with([](bytes& b) { b[10] ^= 0xFF; }), true},
        {"other UDP source port", with([](bytes& b) { b[21] = 1; }), true},
        {"other time to live", with([](bytes& b) { b[8] = 64; }), true},
        {"other destination", with([](bytes& b) { b[18] = 1, b[19] = 1; }), true},
        {"other destination port", with([](bytes& b) { b[23] ^= 1; }), false},
        {"TCP", with([](bytes& b) { b[9] = 6; }), false},
        {"header with options", options, false},
        {"41 bytes", with([](bytes& b) { b.push_back(0), b[3] = 41; }), false},
        {"other payload", with([](bytes& b) { b[39] = '2'; }), false},
        {"truncated", with([](bytes& b) { b.resize(27); }), false},
        {"runt IPv4", tp::ip(17, {10, 73, 1, 5}, {10, 73, 255, 255}, bytes(4, 0)), false},
    };
    for (const auto& c : cases) {
        auto r = parseGwBeacon(c.pkt);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.src, (ip4{10, 73, 1, 5})) << c.name;
        }
    }
    // Sources must be in 10.73 with third and fourth bytes each other than 0 and 255.
    struct Src {
        ip4 src;
        bool ok;
    } sources[] = {
        {{10, 73, 1, 5}, true},    {{10, 73, 254, 254}, true}, {{10, 73, 0, 5}, false},
        {{10, 73, 5, 0}, false},   {{10, 73, 5, 255}, false},  {{10, 73, 0, 255}, false},
        {{10, 73, 255, 1}, false}, {{10, 72, 1, 1}, false},
    };
    for (const auto& s : sources) {
        auto r = parseGwBeacon(beacon(s.src));
        EXPECT_EQ(r.ok, s.ok) << ipString(s.src);
        if (s.ok) {
            EXPECT_EQ(r.src, s.src);
        }
    }
}

// With t frozen, a gateway counts as heard for under 100s after set. At exactly 100s it is stale
// but keeps its address, and a new set makes it fresh again.
TEST(GatewaySeen, HeardFor100Seconds) {
    gwSeen g;
    auto t = gwSeen::clock::now();
    g.now = [&] { return t; };
    auto never = g.get();
    EXPECT_FALSE(never.heard);
    g.set({10, 73, 4, 4});
    EXPECT_TRUE(g.get().heard);
    t += 99s;
    EXPECT_TRUE(g.get().heard);
    t += 1s;
    auto stale = g.get();
    EXPECT_FALSE(stale.heard);
    EXPECT_EQ(stale.ip, (ip4{10, 73, 4, 4}));
    g.set({10, 73, 5, 5});
    auto again = g.get();
    EXPECT_TRUE(again.heard);
    EXPECT_EQ(again.ip, (ip4{10, 73, 5, 5}));
}

TEST(Classify, PublicUnicast) {
    struct Case {
        ip4 a;
        bool want;
    } cases[] = {
        {{1, 1, 1, 1}, true},          {{100, 63, 255, 255}, true},  {{100, 128, 0, 0}, true},
        {{172, 15, 255, 255}, true},   {{172, 32, 0, 0}, true},      {{223, 255, 255, 255}, true},
        {{192, 0, 2, 1}, true},        {{203, 0, 113, 9}, true},     {{11, 0, 0, 1}, true},
        {{0, 1, 2, 3}, false},         {{10, 73, 1, 1}, false},      {{100, 64, 0, 0}, false},
        {{100, 127, 255, 255}, false}, {{127, 0, 0, 1}, false},      {{169, 254, 1, 1}, false},
        {{172, 16, 0, 0}, false},      {{172, 31, 255, 255}, false}, {{192, 168, 0, 10}, false},
        {{224, 0, 0, 1}, false},       {{240, 0, 0, 1}, false},      {{255, 255, 255, 255}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPublicUnicast(c.a[0], c.a[1], c.a[2], c.a[3]), c.want) << ipString(c.a);
}

// Destinations in 10.73 always go over LoRa, even with a gateway, unless they count as broadcast
// (third byte 0). Only public unicast goes to the gateway, with the same 247-byte limit, and IPv6
// is dropped either way.
TEST(Classify, Outbound) {
    const ip4 self{10, 73, 1, 1};
    const std::optional<ip4> gw = ip4{10, 73, 1, 2};
    const std::optional<ip4> none;
    bytes v6(40, 0);
    v6[0] = 0x60;
    struct Case {
        const char* name;
        bytes pkt;
        std::optional<ip4> gw;
        outboundKind kind;
        dropReason reason;
        std::string text;
    } cases[] = {
        {"internet via gateway", tp::sized({8, 8, 8, 8}, 247), gw, outboundGateway,
         dropReason::none, ""},
        {"too big for the gateway", tp::sized({8, 8, 8, 8}, 248), gw, outboundDropped,
         dropReason::tooBig, "too big (248 > 247 bytes)"},
        {"internet without gateway", tp::sized({8, 8, 8, 8}, 100), none, outboundDropped,
         dropReason::outsideNetwork, "outside 10.73.0.0/16"},
        {"peer with gateway", tp::sized({10, 73, 0, 7}, 60), gw, outboundDropped,
         dropReason::broadcast, "broadcast"},
        {"peer without gateway", tp::sized({10, 73, 3, 7}, 60), none, outboundLoRa,
         dropReason::none, ""},
        {"peer with gateway, sent direct", tp::sized({10, 73, 3, 7}, 60), gw, outboundLoRa,
         dropReason::none, ""},
        {"private via gateway", tp::sized({192, 168, 0, 10}, 60), gw, outboundDropped,
         dropReason::notPublic, "not a public internet address"},
        {"ipv6 with gateway", v6, gw, outboundDropped, dropReason::ipv6, "ipv6"},
        {"ipv6 without gateway", v6, none, outboundDropped, dropReason::ipv6, "ipv6"},
    };
    for (const auto& c : cases) {
        auto r = classifyOutbound(c.pkt, c.gw, self);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.drop.reason, c.reason) << c.name;
        EXPECT_EQ(r.drop.text(), c.text) << c.name;
    }
}
