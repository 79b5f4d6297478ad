/*
 * Checks outboundDropReason, which decides why an outgoing packet cannot be sent, and clampMSS,
 * which lowers the MSS option of TCP SYN segments in place and keeps the TCP checksum valid.
 * Fixtures come from the testpkt builders. mssOf and l4Verify recheck the results on their own, so
 * clampMSS is not judged by its own parsing.
 */
#include "lora/outbound.h"

#include <gtest/gtest.h>

#include "packets.h"

using namespace tallwyn;
namespace tp = tallwyn::testpkt;

namespace {
const ip4 self{10, 73, 1, 1};
const ip4 peer{10, 73, 2, 3};
}  // namespace

TEST(Outbound, DropReasons) {
    bytes v6(40, 0);
    v6[0] = 0x60;
    // sized writes a total length of 60 into the header; dropping the last byte leaves 59 bytes
    // behind that header.
    bytes lengthMismatch = tp::sized(peer, 60);
    lengthMismatch.pop_back();
    struct Case {
        const char* name;
        bytes pkt;
        dropReason reason;
        std::string text;
    } cases[] = {
        {"247 bytes to a peer", tp::sized(peer, 247, 6), dropReason::none, ""},
        {"248 bytes to a peer", tp::sized(peer, 248, 6), dropReason::tooBig,
         "too big (248 > 247 bytes)"},
        {"third byte 255", tp::sized({10, 73, 2, 255}, 40), dropReason::broadcast, "broadcast"},
        {"third byte 0", tp::sized({10, 73, 0, 9}, 40), dropReason::broadcast, "broadcast"},
        {"network broadcast", tp::sized({10, 73, 255, 255}, 40), dropReason::broadcast,
         "broadcast"},
        {"broadcast before size", tp::sized({10, 73, 255, 255}, 300), dropReason::broadcast,
         "broadcast"},
        {"limited broadcast", tp::sized({255, 255, 255, 255}, 40), dropReason::outsideNetwork,
         "outside 10.73.0.0/16"},
        {"multicast", tp::sized({224, 0, 0, 251}, 40), dropReason::outsideNetwork,
         "outside 10.73.0.0/16"},
        {"outside before size", tp::sized({8, 8, 8, 8}, 300), dropReason::outsideNetwork,
         "outside 10.73.0.0/16"},
        {"to self", tp::sized(self, 40), dropReason::toSelf, "to self"},
        {"ipv6", v6, dropReason::ipv6, "ipv6"},
        {"length field disagrees", lengthMismatch, dropReason::notIPv4, "not ipv4"},
        {"empty", bytes{}, dropReason::notIPv4, "not ipv4"},
    };
    for (const auto& c : cases) {
        outboundDrop d = outboundDropReason(c.pkt, self);
        EXPECT_EQ(d.reason, c.reason) << c.name;
        EXPECT_EQ(static_cast<bool>(d), c.reason != dropReason::none) << c.name;
        EXPECT_EQ(d.text(), c.text) << c.name;
    }
}

namespace {

bytes mssOpt(uint16_t v) {
    return {2, 4, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The MSS value of the first MSS option, found by a plain walk.
int mssOf(const bytes& pkt) {
    size_t tcp = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    size_t thl = static_cast<size_t>(pkt[tcp + 12] >> 4) * 4;
    for (size_t i = tcp + 20; i < tcp + thl;) {
        if (pkt[i] == 0) break;
        if (pkt[i] == 1) {
            ++i;
            continue;
        }
        if (pkt[i] == 2) return pkt[i + 2] << 8 | pkt[i + 3];
        i += pkt[i + 1];
    }
    return -1;
}

// With lengths of 3 and 10, these put a following MSS option at an odd offset in the header, so
// its checksum update is tried on misaligned bytes.
const bytes wscale = {3, 3, 7};
const bytes timestamps = {8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
const bytes sackOK = {4, 2};

}  // namespace

// Every case has an MSS above 190 (191 included). Each must drop to exactly 190 with the packet
// size unchanged and a checksum that verifies when worked out from scratch. SYN-ACKs and first
// fragments are clamped too.
TEST(Outbound, ClampMSSChanges) {
    struct Case {
        const char* name;
        bytes pkt;
    } cases[] = {
        {"SYN", tp::tcp(self, peer, tp::SYN, mssOpt(1460))},
        {"SYN-ACK", tp::tcp(peer, self, tp::SYN | tp::ACK, mssOpt(1460))},
        {"after window scale and timestamps (odd offset)",
         tp::tcp(self, peer, tp::SYN, concat({wscale, timestamps, mssOpt(1460)}))},
        {"right after window scale (odd offset)",
         tp::tcp(self, peer, tp::SYN, concat({wscale, mssOpt(0xFFFF), sackOK}))},
        {"odd offset, carry out of the high byte",
         tp::tcp(self, peer, tp::SYN, concat({wscale, mssOpt(0x01FF)}))},
        {"after no-ops", tp::tcp(self, peer, tp::SYN, concat({{1, 1, 1}, mssOpt(536)}))},
        {"MSS 191", tp::tcp(self, peer, tp::SYN, mssOpt(191))},
        {"first fragment",
         [] {
             bytes p = tp::tcp(self, peer, tp::SYN, mssOpt(1460));
             p[6] = 0x20;  // more fragments, offset 0
             return p;
         }()},
        {"with IP options",
         [] {
             bytes seg = tp::tcp(self, peer, tp::SYN, concat({wscale, mssOpt(1400)}));
             // Skipping the first 20 bytes keeps the TCP segment with its checksum. The
             // pseudo-header uses only the addresses, protocol and segment length, so the checksum
             // stays right under a 24-byte IP header. clampMSS must find TCP from the header
             // length field.
             bytes p = tp::ip(6, self, peer, bytes(seg.begin() + 20, seg.end()), {1, 1, 1, 0});
             return p;
         }()},
    };
    for (auto& c : cases) {
        // Checking the fixture first means a failure here points at the builder, not at clampMSS.
        ASSERT_EQ(tp::l4Verify(c.pkt), 0) << c.name << ": fixture";
        size_t len = c.pkt.size();
        EXPECT_TRUE(clampMSS(c.pkt, 190)) << c.name;
        EXPECT_EQ(c.pkt.size(), len) << c.name;
        EXPECT_EQ(mssOf(c.pkt), 190) << c.name;
        EXPECT_EQ(tp::l4Verify(c.pkt), 0) << c.name << ": checksum recomputed from scratch";
    }
}

// Each case must return false and leave every byte as it was. The cases cover an MSS already at or
// below 190, an end of list or malformed option before the MSS, an option running past the header,
// an MSS option of the wrong length, no SYN, UDP, a later fragment, a bad data offset, and a
// length mismatch.
TEST(Outbound, ClampMSSLeavesAlone) {
    struct Case {
        const char* name;
        bytes pkt;
    } cases[] = {
        {"MSS 190", tp::tcp(self, peer, tp::SYN, mssOpt(190))},
        {"MSS 100", tp::tcp(self, peer, tp::SYN, mssOpt(100))},
        {"end of list before MSS", tp::tcp(self, peer, tp::SYN, concat({{1, 1, 0}, mssOpt(1460)}))},
        {"option length 1", tp::tcp(self, peer, tp::SYN, concat({{3, 1, 7}, mssOpt(1460)}))},
        {"option past the header", tp::tcp(self, peer, tp::SYN, concat({{1, 1, 8, 10}}))},
        {"kind as last byte", tp::tcp(self, peer, tp::SYN, bytes{1, 1, 1, 3})},
        {"MSS with length 5", tp::tcp(self, peer, tp::SYN, bytes{2, 5, 5, 0xB4, 0})},
        {"no SYN", tp::tcp(self, peer, tp::ACK, mssOpt(1460), 40)},
        {"UDP", tp::udp(self, peer, 1000, 2000, 30)},
        {"later fragment",
         [] {
             bytes p = tp::tcp(self, peer, tp::SYN, mssOpt(1460));
             // A nonzero low byte of the fragment offset field marks a later fragment.
             p[7] = 0x10;
             return p;
         }()},
        {"data offset below 5",
         [] {
             bytes p = tp::tcp(self, peer, tp::SYN, mssOpt(1460));
             // 4 words is 16 bytes, less than the 20-byte TCP header.
             p[20 + 12] = 0x40;
             return p;
         }()},
        {"data offset past the packet",
         [] {
             bytes p = tp::tcp(self, peer, tp::SYN, mssOpt(1460));
             // 15 words is 60 bytes, more than the 24 TCP bytes in this packet.
             p[20 + 12] = 0xF0;
             return p;
         }()},
        {"not IPv4",
         [] {
             bytes p = tp::tcp(self, peer, tp::SYN, mssOpt(1460));
             // One extra byte makes the total length field disagree with the buffer.
             p.push_back(0);
             return p;
         }()},
    };
    for (auto& c : cases) {
        bytes before = c.pkt;
        EXPECT_FALSE(clampMSS(c.pkt, 190)) << c.name;
        EXPECT_EQ(c.pkt, before) << c.name;
    }
}
