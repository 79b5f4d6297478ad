#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwyn {

// The page's side of a WebSocket connection, parsed from the bytes read off the socket:
// the frames a client sends (masked), checked as the protocol requires, and turned into
// whole messages and control frames one at a time. No I/O of its own: the caller reads
// into `space`, `commit`s what it read and asks `next` for what that completed.
//
// A message that came in one frame, whole within one read, is unmasked where it lies
// and handed out without a copy; fragmented or larger ones are gathered first.
class wsReader {
  public:
    // Close codes sent when the page breaks the protocol.
    static constexpr uint16_t protocolError = 1002;
    static constexpr uint16_t invalidPayload = 1007;
    static constexpr uint16_t tooBig = 1009;

    enum class kind { needMore, binary, text, ping, pong, close, fail };
    struct event {
        kind what = kind::needMore;
        // The message or control payload; valid until the next call on the reader.
        std::span<const char> data;
        // close: the page's code (0 when it sent none); fail: the code to close with.
        uint16_t code = 0;
    };

    explicit wsReader(size_t maxMessage, size_t readSize = 64 * 1024);

    // Room to read the socket into; never empty.
    std::span<char> space();
    void commit(size_t n);
    // The next complete message or control frame, or needMore. After a fail or a close
    // nothing more is parsed.
    event next();

  private:
    event failWith(uint16_t code);
    // Unmasks `n` bytes of the current frame's payload at `p`.
    void unmask(char* p, size_t n);

    const size_t maxMessage_;
    std::vector<char> in_;
    size_t pos_ = 0, end_ = 0;  // unparsed bytes are in_[pos_, end_)

    // The frame being read.
    bool inFrame_ = false;
    uint8_t opcode_ = 0;
    bool fin_ = false;
    uint64_t remain_ = 0;  // payload bytes still to come
    std::array<unsigned char, 4> mask_{};
    size_t maskPos_ = 0;

    // The message being gathered (its first frame's opcode; 0 when none).
    uint8_t msgOpcode_ = 0;
    std::string msg_;
    std::string done_;  // the last gathered message, handed out
    bool ended_ = false;
};

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool validUTF8(std::string_view s);

}  // namespace tallwyn
