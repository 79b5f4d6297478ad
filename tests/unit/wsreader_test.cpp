/*
 * Tests wsReader, an incremental WebSocket frame parser, by building client frames byte by byte
 * and feeding them through the reader's space/commit buffer in pieces of several sizes. The parse
 * helper drives the reader: next() reports needMore until enough bytes are committed, then yields
 * one event per message or control frame, and collection stops at the first fail or close. One
 * test checks that events come out whole and in order whatever the piece size. The other checks
 * that each broken protocol rule ends in fail with its close code, and that values just at the
 * limits still pass.
 */
#include "pageserver/wsreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tallwyn {
namespace {

using kind = wsReader::kind;

// A client frame: masked with a fixed key, the length in its shortest form unless told.
std::string frame(uint8_t first, const std::string& payload, bool masked = true,
                  int lengthBytes = 0) {
    // The first byte is copied as given, with FIN, reserved bits and opcode together, so tests can
    // set reserved bits or unknown opcodes freely.
    std::string f(1, static_cast<char>(first));
    const size_t n = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    // 1 means the 7-bit length field, 2 the 126 marker plus 16 bits, and 8 the 127 marker plus 64
    // bits. For example, n = 200 picks 2 and n = 70000 picks 8; a caller may force a longer form
    // than needed to build a non-minimal length.
    if (lengthBytes == 0) lengthBytes = n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
    if (lengthBytes == 1) {
        // The mask bit shares the second byte with the 7-bit length.
        f += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (lengthBytes == 2) {
        f += static_cast<char>(maskBit | 126);
        // Both extended lengths are written most significant byte first.
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    // The key is written right after the length, and every payload byte is XORed with key[i % 4],
    // as the WebSocket rules require of a client.
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i)
        f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// One event as the tests see it; code is only compared for close and fail events.
struct got {
    kind what;
    std::string data;
    uint16_t code;
};

// Feeds `wire` in pieces of `piece` bytes and collects every event up to the first
// fail or close.
std::vector<got> parse(const std::string& wire, size_t piece, size_t maxMessage = 1 << 20) {
    wsReader rd(maxMessage, 256);
    std::vector<got> out;
    size_t off = 0;
    // The guard caps the loop so a reader that never asks for more input cannot hang the test.
    for (int guard = 0; guard < 100000; ++guard) {
        auto e = rd.next();
        if (e.what == kind::needMore) {
            // needMore with the whole wire already committed ends the run; whatever events were
            // collected are returned.
            if (off == wire.size()) break;
            auto room = rd.space();
            // Takes the smallest of the reader's free room, the piece size and the rest of the
            // wire, so the reader gets piece-sized chunks unless its buffer has less room.
            size_t n = std::min({room.size(), piece, wire.size() - off});
            std::memcpy(room.data(), wire.data() + off, n);
            off += n;
            // commit must follow the copy into space(): it tells the reader how many of those
            // bytes are now valid.
            rd.commit(n);
            continue;
        }
        // The payload is copied into a std::string so the event can be compared after the reader
        // moves on.
        out.push_back({e.what, std::string(e.data.data(), e.data.size()), e.code});
        // Nothing after a fail or close is read, so frames sent after a close never show up as
        // events.
        if (e.what == kind::fail || e.what == kind::close) break;
    }
    return out;
}

// Twelve frames give nine events: fragments merge into one message, and the ping arriving between
// fragments is delivered before the message it interrupts.
TEST(WsReader, MessagesAndControlFramesComeOutWholeAndInOrderHoweverTheBytesArrive) {
    const std::string big(70000, 'b');  // longer than the read buffer and a 16-bit length
    // The opcodes used are 0x82 final binary, 0x81 final text, 0x02 and 0x01 a first fragment
    // without FIN, 0x00 and 0x80 a middle and a final continuation, 0x89 ping, 0x8A pong and 0x88
    // close. The close body starts with 0x03e8, which is 1000, followed by the reason "bye".
    std::string wire = frame(0x82, "one") + frame(0x81, R"({"op":"list"})") + frame(0x82, "") +
                       frame(0x02, "frag") + frame(0x89, "ping!") + frame(0x00, "men") +
                       frame(0x80, "ted") + frame(0x82, big) + frame(0x8A, "") +
                       frame(0x01, "h\xc3") + frame(0x80, "\xa9llo") +
                       frame(0x88,
                             "\x03\xe8"
                             "bye");
    // Pieces of 1 byte split every header and length field; 256 delivers several frames per
    // commit.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{100}, size_t{256}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto ev = parse(wire, piece);
        ASSERT_EQ(ev.size(), 9u);
        EXPECT_EQ(ev[0].what, kind::binary);
        EXPECT_EQ(ev[0].data, "one");
        EXPECT_EQ(ev[1].what, kind::text);
        EXPECT_EQ(ev[1].data, R"({"op":"list"})");
        EXPECT_EQ(ev[2].what, kind::binary);
        EXPECT_EQ(ev[2].data, "");
        EXPECT_EQ(ev[3].what, kind::ping);  // in the middle of a fragmented message
        EXPECT_EQ(ev[3].data, "ping!");
        EXPECT_EQ(ev[4].what, kind::binary);
        EXPECT_EQ(ev[4].data, "fragmented");
        EXPECT_EQ(ev[5].what, kind::binary);
        EXPECT_TRUE(ev[5].data == big);
        EXPECT_EQ(ev[6].what, kind::pong);
        EXPECT_EQ(ev[7].what, kind::text);
        EXPECT_EQ(ev[7].data, "h\xc3\xa9llo");  // a character split between frames
        EXPECT_EQ(ev[8].what, kind::close);
        EXPECT_EQ(ev[8].code, 1000);
    }
}

TEST(WsReader, BrokenRulesFailWithTheirCloseCode) {
    struct tc {
        const char* name;
        std::string wire;
        uint16_t code;
    };
    // With maxMessage set to 1000, 1001 bytes is over the limit, whether in one frame or as 600 +
    // 401 across fragments. The expected codes are the WebSocket ones: 1002 for a protocol error,
    // 1007 for invalid UTF-8 and 1009 for a message too big.
    const tc cases[] = {
        {"unmasked", frame(0x82, "x", false), 1002},
        {"reserved bit", frame(0xC2, "x"), 1002},
        {"unknown data opcode", frame(0x83, "x"), 1002},
        {"unknown control opcode", frame(0x8B, ""), 1002},
        {"fragmented ping", frame(0x09, "x"), 1002},
        {"long ping", frame(0x89, std::string(126, 'p')), 1002},
        {"continuation first", frame(0x80, "x"), 1002},
        {"message inside a message", frame(0x02, "a") + frame(0x82, "b"), 1002},
        {"16-bit length for a short frame", frame(0x82, "x", true, 2), 1002},
        {"64-bit length for a 16-bit one", frame(0x82, std::string(200, 'x'), true, 8), 1002},
        {"close of one byte", frame(0x88, "\x03"), 1002},
        {"close code 1005", frame(0x88, "\x03\xed"), 1002},
        {"close code 999", frame(0x88, "\x03\xe7"), 1002},
        {"close code 2000", frame(0x88, "\x07\xd0"), 1002},
        {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), 1007},
        {"text not UTF-8", frame(0x81, "a\xff"), 1007},
        {"text with a surrogate", frame(0x81, "\xed\xa0\x80"), 1007},
        {"text with an overlong form", frame(0x81, "\xc0\xaf"), 1007},
        {"text ending inside a character", frame(0x81, "\xe2\x82"), 1007},
        {"fragmented text not UTF-8", frame(0x01, "ok") + frame(0x80, "\xf8"), 1007},
        {"one frame over the limit", frame(0x82, std::string(1001, 'x')), 1009},
        {"fragments over the limit",
         frame(0x02, std::string(600, 'x')) + frame(0x80, std::string(401, 'x')), 1009},
    };
    for (const auto& c : cases) {
        auto ev = parse(c.wire, 7, 1000);
        ASSERT_FALSE(ev.empty()) << c.name;
        EXPECT_EQ(ev.back().what, kind::fail) << c.name;
        EXPECT_EQ(ev.back().code, c.code) << c.name;
    }
    // At the limits: still fine.
    auto ok = parse(frame(0x82, std::string(1000, 'x')) + frame(0x88, "\x0f\x9f") +
                        frame(0x82, "after the close"),
                    7, 1000);
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].data.size(), 1000u);
    EXPECT_EQ(ok[1].what, kind::close);
    EXPECT_EQ(ok[1].code, 3999);
    // An empty close body is accepted and reports code 0.
    EXPECT_EQ(parse(frame(0x88, ""), 7).back().code, 0);  // a close without a code
    // A four-byte sequence at the top of the valid UTF-8 range, followed by a three-byte one, is
    // accepted as text.
    EXPECT_EQ(parse(frame(0x81, "\xf4\x8f\xbf\xbf \xe2\x82\xac"), 7).back().what, kind::text);
}

}  // namespace
}  // namespace tallwyn
