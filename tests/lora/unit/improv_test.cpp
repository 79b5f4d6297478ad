/*
 * Checks the Improv packet builder, the improvScanner stream parser and parseNetStart. The scanner
 * is fed byte chunks and hands back at most one message per call, and feed() with no argument
 * returns messages still buffered. parseNetStart fills a netStartInfo only on success and reports
 * each failure as a netStartError whose text is compared exactly.
 */
#include "lora/improv.h"

#include <gtest/gtest.h>

#include "lora/netstart.h"

using namespace tallwyn;

namespace {

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Data of a network-start result carrying the given strings.
bytes resultData(const std::vector<std::string>& strs) {
    // Unlike resultPacket in the handshake tests, this fills the second byte with the length of
    // the string part.
    bytes d = {cmdNetStart, 0};
    for (const auto& s : strs) {
        d.push_back(static_cast<uint8_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    d[1] = static_cast<uint8_t>(d.size() - 2);
    return d;
}

}  // namespace

TEST(Improv, Packets) {
    EXPECT_EQ(improvNetStart(), (bytes{0x49, 0x4D, 0x50, 0x52, 0x4F, 0x56, 0x01, 0x03, 0x02, 0xF0,
                                       0x00, 0xD3, 0x0A}));
    // With no data the packet is 11 bytes long, so that is the overhead of every packet.
    EXPECT_EQ(improvPacket(1, {}),
              (bytes{0x49, 0x4D, 0x50, 0x52, 0x4F, 0x56, 0x01, 0x01, 0x00, 0xDF, 0x0A}));
    // 300 bytes of data are cut to 255: the length byte at index 8 says 255 and the packet is 255
    // + 11 bytes.
    bytes big(300, 7);
    bytes p = improvPacket(4, big);
    EXPECT_EQ(p[8], 255);
    EXPECT_EQ(p.size(), 255u + 11);
}

// A packet behind boot text, split into two reads at every possible place.
TEST(Improv, ScannerSplitAnywhere) {
    bytes data = resultData({"10.73.1.2", "n", "2"});
    bytes pkt = improvPacket(improvRPCResult, data);
    // The text holds false starts of a packet header, which the scanner must drop without losing
    // the real packet behind them.
    bytes stream = text("boot v1.2\r\nIMPRO IMP\n");
    stream.insert(stream.end(), pkt.begin(), pkt.end());
    // Every cut from 0, where the first feed gets nothing, up to the whole stream, where the
    // second feed gets nothing.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        improvScanner sc;
        auto first = sc.feed(byteView(stream).first(cut));
        std::optional<improvMsg> got = first;
        // A message may come out of the first feed only if the cut leaves off at most the final
        // line feed, so the scanner finishes a packet without waiting for it.
        if (got)
            EXPECT_GE(cut, stream.size() - 1) << "the line feed is not needed";
        else
            got = sc.feed(byteView(stream).subspan(cut));
        ASSERT_TRUE(got) << "cut at " << cut;
        EXPECT_EQ(got->type, improvRPCResult);
        EXPECT_EQ(got->data, data);
        // Nothing is left over after the packet.
        EXPECT_FALSE(sc.feed()) << "cut at " << cut;
    }
}

TEST(Improv, ScannerSkipsDamagedPackets) {
    bytes good = improvPacket(improvErrorState, bytes{0x03});
    bytes badSum = improvPacket(improvRPCResult, bytes{1, 2, 3});
    // With 3 data bytes, byte 12 is the checksum (header bytes 0-8, data 9-11), so this gives a
    // bad checksum.
    badSum[12] ^= 0x01;
    bytes badVersion = improvPacket(improvRPCResult, bytes{1, 2, 3});
    // Index 6 is the version byte. Raising the checksum by one keeps the sum right, so this packet
    // is rejected only for its version.
    badVersion[6] = 2;
    badVersion[12] += 1;  // checksum right for the changed version
    // In both cases the scanner must drop the bad packet and still find the good one right behind
    // it.
    for (const bytes* bad : {&badSum, &badVersion}) {
        bytes stream = *bad;
        stream.insert(stream.end(), good.begin(), good.end());
        improvScanner sc;
        auto got = sc.feed(stream);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, improvErrorState);
        EXPECT_EQ(got->data, bytes{0x03});
    }
}

TEST(Improv, ScannerTwoPacketsInOneRead) {
    bytes a = improvPacket(1, bytes{0xAA});
    bytes b = improvPacket(2, bytes{0xBB, 0xCC});
    bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    improvScanner sc;
    auto first = sc.feed(stream);
    // The second packet was kept from the first feed and comes back from the argumentless feed.
    auto second = sc.feed();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, bytes{0xAA});
    EXPECT_EQ(second->data, (bytes{0xBB, 0xCC}));
    EXPECT_FALSE(sc.feed());
}

// The cases show the rules. The address must be in 10.73 with a third byte other than 0 and a
// fourth other than 255, and a prefix suffix is allowed. Only protocol 1 or 2 is accepted. Fewer
// than three strings gives a short result. The fourth and fifth strings are airtimes taken from
// their leading digits ("412ms" is 412, "abc" is 0) and are 0 when absent. Strings after the fifth
// are ignored.
TEST(Improv, ParseNetStart) {
    const std::string version = ", this Tallwyn Link speaks 1-2: update one of them";
    struct Case {
        const char* name;
        bytes data;
        std::string err;
        ip4 ip{};
        std::string node = {}, proto = {};
        int64_t full = 0, small = 0;
    } cases[] = {
        {"three strings", resultData({"10.73.4.17", "", "2"}), "", {10, 73, 4, 17}, "", "2"},
        {"airtimes",
         resultData({"10.73.4.17", "A1", "1", "400", "60"}),
         "",
         {10, 73, 4, 17},
         "A1",
         "1",
         400,
         60},
        {"airtime not a number",
         resultData({"10.73.4.17", "A1", "1", "400", "abc"}),
         "",
         {10, 73, 4, 17},
         "A1",
         "1",
         400,
         0},
        {"airtime with unit",
         resultData({"10.73.4.17", "A1", "1", "412ms", "-5"}),
         "",
         {10, 73, 4, 17},
         "A1",
         "1",
         412,
         -5},
        {"four strings leave airtimes 0",
         resultData({"10.73.4.17", "A1", "1", "400"}),
         "",
         {10, 73, 4, 17},
         "A1",
         "1"},
        {"extra strings ignored",
         resultData({"10.73.4.17", "A", "2", "1", "1", "x", "y"}),
         "",
         {10, 73, 4, 17},
         "A",
         "2",
         1,
         1},
        {"prefix length accepted",
         resultData({"10.73.1.2/16", "n", "2"}),
         "",
         {10, 73, 1, 2},
         "n",
         "2"},
        {"third byte 0", resultData({"10.73.0.5", "n", "2"}), "unexpected address \"10.73.0.5\""},
        {"fourth byte 255", resultData({"10.73.5.255", "n", "2"}),
         "unexpected address \"10.73.5.255\""},
        {"other network", resultData({"10.74.1.1", "n", "2"}), "unexpected address \"10.74.1.1\""},
        {"three numbers", resultData({"10.73.1", "n", "2"}), "unexpected address \"10.73.1\""},
        {"huge number", resultData({"10.73.1.99999999999999999999", "n", "2"}),
         "unexpected address \"10.73.1.99999999999999999999\""},
        {"quoted address", resultData({"a\"b\\c\n", "n", "2"}),
         "unexpected address \"a\\\"b\\\\c\\n\""},
        {"protocol 3", resultData({"10.73.1.2", "n", "3"}),
         "board speaks network protocol \"3\"" + version},
        {"protocol 12", resultData({"10.73.1.2", "n", "12"}),
         "board speaks network protocol \"12\"" + version},
        {"protocol empty", resultData({"10.73.1.2", "n", ""}),
         "board speaks network protocol \"\"" + version},
        {"short", resultData({"10.73.1.2", "n"}), "short result"},
        {"empty", bytes{cmdNetStart, 0}, "short result"},
        {"one byte", bytes{cmdNetStart}, "not a network-start result"},
        {"other command", bytes{0x01, 0x00, 0x00}, "not a network-start result"},
        {"truncated at the end", bytes{cmdNetStart, 0, 1, 'a', 5, 'b'}, "truncated result"},
        {"truncated after a good result",
         [] {
             // A trailing length byte of 9 with nothing behind it.
             bytes d = resultData({"10.73.1.2", "n", "2"});
             d.push_back(9);
             return d;
         }(),
         "truncated result"},
    };
    for (const auto& c : cases) {
        netStartInfo info;
        // Set before each parse to show that a failed parse leaves the output untouched.
        info.Node = "untouched";
        netStartError err = parseNetStart(c.data, info);
        EXPECT_EQ(err.text(), c.err) << c.name;
        // A netStartError is true exactly when it carries an error.
        EXPECT_EQ(static_cast<bool>(err), !c.err.empty()) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(info.Node, "untouched") << c.name;
            continue;
        }
        EXPECT_EQ(info.IP, c.ip) << c.name;
        EXPECT_EQ(info.Node, c.node) << c.name;
        EXPECT_EQ(info.Proto, c.proto) << c.name;
        EXPECT_EQ(info.AirFullMs, c.full) << c.name;
        EXPECT_EQ(info.AirSmallMs, c.small) << c.name;
    }
}
