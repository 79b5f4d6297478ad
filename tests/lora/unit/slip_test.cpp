/*
 * Checks SLIP framing, where 0xC0 ends a frame and 0xDB escapes a special byte, along with the
 * frame helpers: IPv4 header validation, node numbers, the send-to prefix, address formatting and
 * byte search. Encoding is compared against exact bytes. Decoding is fed chunk by chunk, because a
 * slipDecoder keeps a partial frame and a pending escape between feed calls and returns only the
 * frames completed so far. A random round trip ties the two halves together under arbitrary
 * chunking.
 */
#include "lora/slip.h"

#include <gtest/gtest.h>

#include <random>

#include "packets.h"

using namespace tallwyn;

TEST(Slip, Encode) {
    // Every encoded frame starts and ends with 0xC0, so even an empty payload produces two bytes.
    EXPECT_EQ(slipEncode(bytes{}), (bytes{0xC0, 0xC0}));
    EXPECT_EQ(slipEncode(ctlLeave), (bytes{0xC0, 0x00, 0x02, 0xC0}));
    EXPECT_EQ(slipEncode(ctlKeepalive), (bytes{0xC0, 0x00, 0x01, 0xC0}));
    // 0xC0 becomes DB DC and 0xDB becomes DB DD; all other bytes pass unchanged.
    EXPECT_EQ(slipEncode(bytes{0x01, 0xC0, 0xDB, 0x02}),
              (bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
    bytes ends(50, 0xC0);
    bytes out = slipEncode(ends);
    // Fifty escaped ENDs take 100 bytes, plus the two framing ENDs.
    EXPECT_EQ(out.size(), 102u);
}

// Chunks fed one after another, and the frames expected from all of them in order.
TEST(Slip, DecodeTable) {
    struct Case {
        const char* name;
        std::vector<bytes> chunks;
        std::vector<bytes> frames;
    } cases[] = {
        {"only ENDs", {{0xC0, 0xC0, 0xC0}}, {}},
        {"frame split across chunks", {{0x01, 0x02}, {0x03, 0xC0}}, {{0x01, 0x02, 0x03}}},
        {"escaped END", {{0xDB, 0xDC, 0xC0}}, {{0xC0}}},
        {"escaped ESC", {{0xDB, 0xDD, 0xC0}}, {{0xDB}}},
        {"bad escape drops the frame only", {{0xDB, 0x41, 0x05, 0xC0}, {0x45, 0xC0}}, {{0x45}}},
        {"dangling escape", {{0x01, 0xDB, 0xC0}}, {}},
        {"escape split across chunks", {{0x07, 0xDB}, {0xDC, 0xC0}}, {{0x07, 0xC0}}},
        {"three frames in one chunk",
         {{0xC0, 0x01, 0xC0, 0xC0, 0x02, 0x02, 0xC0, 0x03, 0xC0}},
         {{0x01}, {0x02, 0x02}, {0x03}}},
        {"bytes before the first END form a frame", {{0x09, 0x08, 0xC0, 0x07}}, {{0x09, 0x08}}},
        {"unterminated frame stays pending", {{0xC0, 0x01, 0x02}}, {}},
    };
    // Each case uses a fresh decoder with a 600-byte limit. Empty frames between consecutive ENDs
    // are not reported, and an escape followed by anything other than DC or DD discards the frame
    // up to the next END. A frame still open after the last chunk is held back.
    for (const auto& c : cases) {
        slipDecoder d = newSlipDecoder(600);
        std::vector<bytes> got;
        for (const auto& chunk : c.chunks)
            for (auto& f : d.feed(chunk)) got.push_back(std::move(f));
        EXPECT_EQ(got, c.frames) << c.name;
    }
}

TEST(Slip, DecodeMaxLength) {
    // The limit counts decoded bytes, not wire bytes.
    slipDecoder d(600);
    bytes exact(600, 0x42);
    bytes over(601, 0x43);
    // Escaped bytes count once: a frame of 600 C0 bytes is 1200 bytes on the wire.
    bytes escaped(600, 0xC0);
    bytes stream;
    for (const bytes* f : {&exact, &over, &escaped}) {
        bytes e = slipEncode(*f);
        stream.insert(stream.end(), e.begin(), e.end());
    }
    bytes tail = slipEncode(bytes{0x01});
    stream.insert(stream.end(), tail.begin(), tail.end());
    // The 601-byte frame is discarded whole and decoding resumes at its END, so the frames after
    // it come out intact.
    auto frames = d.feed(stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], exact);
    EXPECT_EQ(frames[1], escaped);
    EXPECT_EQ(frames[2], bytes{0x01});
}

TEST(Slip, FramesAreCopies) {
    slipDecoder d(600);
    auto first = d.feed(bytes{0x01, 0x02, 0xC0});
    ASSERT_EQ(first.size(), 1u);
    // Feeding more data must not change frames already returned, so they cannot share the
    // decoder's buffer.
    d.feed(bytes{0x09, 0x09, 0x09, 0xC0});
    EXPECT_EQ(first[0], (bytes{0x01, 0x02}));
}

// Any payload survives encoding and decoding, whatever the chunking of the stream.
TEST(Slip, RoundTripRandomChunks) {
    // A fixed seed makes any failing round reproducible from the printed round number.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<bytes> sent;
        bytes stream;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
            // Payloads of 1 to 300 bytes stay under the 600-byte limit, even though escaping can
            // double their size on the wire.
            bytes p(1 + rng() % 300);
            // Bias towards the special bytes.
            for (auto& b : p) {
                unsigned r = rng() % 4;
                b = r == 0 ? 0xC0 : r == 1 ? 0xDB : static_cast<uint8_t>(rng());
            }
            bytes e = slipEncode(p);
            stream.insert(stream.end(), e.begin(), e.end());
            sent.push_back(std::move(p));
        }
        slipDecoder d(600);
        std::vector<bytes> got;
        for (size_t off = 0; off < stream.size();) {
            // Chunks are 1 to 64 bytes, trimmed so the last one ends exactly at the stream's end;
            // short chunks often split an escape from its second byte.
            size_t len = std::min<size_t>(1 + rng() % 64, stream.size() - off);
            for (auto& f : d.feed(byteView(stream).subspan(off, len))) got.push_back(std::move(f));
            off += len;
        }
        ASSERT_EQ(got, sent) << "round " << round;
    }
}

TEST(FrameHeader, IPv4OK) {
    auto base = [] {
        bytes p(20, 0);
        p[0] = 0x45;
        p[3] = 20;
        return p;
    };
    bytes ok = base();
    bytes padded = base();
    padded.push_back(0);
    bytes shortHeader = base();
    shortHeader[0] = 0x44;
    bytes v6 = base();
    v6[0] = 0x65;
    bytes tiny = base();
    tiny.resize(19);
    bytes truncated = base();
    truncated[3] = 21;
    bytes totalBelowHeader = base();
    totalBelowHeader[0] = 0x46;
    totalBelowHeader.resize(24);
    totalBelowHeader[3] = 20;
    // ipv4OK requires version 4, a header length of at least 20 bytes (the low nibble of byte 0
    // times 4), and a total-length field equal to the buffer size. It therefore refuses padding,
    // truncation, and a total smaller than the 24-byte header of totalBelowHeader.
    EXPECT_TRUE(ipv4OK(ok));
    EXPECT_FALSE(ipv4OK(padded));
    EXPECT_FALSE(ipv4OK(shortHeader));
    EXPECT_FALSE(ipv4OK(v6));
    EXPECT_FALSE(ipv4OK(tiny));
    EXPECT_FALSE(ipv4OK(truncated));
    EXPECT_FALSE(ipv4OK(totalBelowHeader));
    EXPECT_FALSE(ipv4OK(bytes{}));
}

TEST(FrameHeader, NodeAndSendTo) {
    ip4 a{10, 73, 1, 2};
    // nodeOf reads the last two octets as a big-endian number: 1 × 256 + 2 = 258, and 254 × 256 +
    // 254 = 65278.
    EXPECT_EQ(nodeOf(a), 258);
    EXPECT_EQ(nodeOf({10, 73, 254, 254}), 65278);
    bytes p = testpkt::sized({10, 73, 9, 9}, 30);
    bytes f = sendToFrame(nodeOf(a), p);
    ASSERT_EQ(f.size(), p.size() + 4);
    // The frame starts with 00 03, then the node in big-endian order, then the packet unchanged.
    EXPECT_EQ(bytes(f.begin(), f.begin() + 4), (bytes{0x00, 0x03, 0x01, 0x02}));
    EXPECT_EQ(bytes(f.begin() + 4, f.end()), p);
    EXPECT_EQ(ipString(a), "10.73.1.2");
    EXPECT_EQ(ipString({255, 0, 10, 199}), "255.0.10.199");
}

TEST(FrameHeader, IndexOf) {
    bytes b = {1, 2, 3, 4, 5};
    struct Case {
        bytes sub;
        int64_t want;
    } cases[] = {
        {{1, 2}, 0},
        {{3, 4}, 2},
        {{4, 5}, 3},
        {{5}, 4},
        {{5, 6}, -1},
        {{9}, -1},
        {{1, 2, 3, 4, 5, 6}, -1},
        {{2, 4}, -1},
    };
    // indexOf returns the first offset where sub occurs contiguously. It returns -1 when sub is
    // absent, longer than b, or present only as scattered bytes.
    for (const auto& c : cases) EXPECT_EQ(indexOf(b, c.sub), c.want);
    EXPECT_EQ(indexOf(bytes{}, bytes{1}), -1);
}
