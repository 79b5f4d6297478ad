/*
 * Turns the masked frames a WebSocket client sends into whole messages and control events, and
 * checks text and close reasons as UTF-8. The caller reads into `space`, calls `commit`, then
 * calls `next` until it returns needMore. `next` walks `pos_` through `in_`: it unmasks payloads
 * in place and gathers fragmented or partly read messages in `msg_` before swapping them into
 * `done_`. `space` moves the unparsed tail to the front so reads find room. After a fail or close
 * event, `ended_` stops all parsing.
 */
#include "pageserver/wsreader.h"

#include <algorithm>
#include <cstring>

namespace tallwyn {

namespace {
constexpr uint8_t opContinuation = 0x0, opText = 0x1, opBinary = 0x2, opClose = 0x8, opPing = 0x9,
                  opPong = 0xA;

bool validCloseCode(uint16_t c) {
    // 1004-1006 and 1015 are never sent on the wire; 1016-2999 are reserved.
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}
}  // namespace

// Each lead byte fixes how many continuation bytes follow. For example, "é" is C3 A9: n = 1, cp =
// 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is accepted.
bool validUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Runs of ASCII, eight at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            // Any set high bit means a non-ASCII byte somewhere in the word, so the scan drops to
            // one byte at a time.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        uint32_t cp;
        // Starting at C2 refuses overlong two-byte forms, since C0 and C1 could only encode values
        // below 0x80.
        if (c >= 0xC2 && c <= 0xDF)
            n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, cp = c & 0x07;
        else
            return false;
        // The lead byte and its n continuation bytes must all lie before `end`.
        if (static_cast<size_t>(end - p) <= n) return false;
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are refused;
        // F4 90 80 80 gives 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

wsReader::wsReader(size_t maxMessage, size_t readSize) : maxMessage_(maxMessage), in_(readSize) {}

std::span<char> wsReader::space() {
    // When everything has been parsed, both offsets reset, so the whole buffer is free without a
    // copy.
    if (pos_ == end_) {
        pos_ = end_ = 0;
    } else if (end_ == in_.size() || pos_ > in_.size() / 2) {
        // What is left unparsed is a frame's head or a control frame: a few bytes.
        std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    return {in_.data() + end_, in_.size() - end_};
}

void wsReader::commit(size_t n) {
    // Clamped so `end_` never passes the buffer's size.
    end_ += std::min(n, in_.size() - end_);
}

void wsReader::unmask(char* p, size_t n) {
    size_t i = 0;
    // The mask repeats every four bytes, so eight at a time take it twice, in phase.
    unsigned char m8[8];
    // `m8` starts at the current mask phase. With `maskPos_` = 1 it holds mask bytes
    // 1,2,3,0,1,2,3,0, and because 8 is a multiple of 4 every block stays in phase.
    for (size_t k = 0; k < 8; ++k) m8[k] = mask_[(maskPos_ + k) & 3];
    uint64_t m;
    std::memcpy(&m, m8, 8);
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= m;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ m8[i & 7]);
    // The phase carries over to the next call, because one frame's payload may be unmasked in
    // several pieces.
    maskPos_ = (maskPos_ + n) & 3;
}

wsReader::event wsReader::failWith(uint16_t code) {
    ended_ = true;
    event e;
    e.what = kind::fail;
    e.code = code;
    return e;
}

wsReader::event wsReader::next() {
    if (ended_) return {};
    // A large message's buffer is not kept once it has been handed out.
    if (done_.capacity() > in_.size()) std::string().swap(done_);
    for (;;) {
        size_t avail = end_ - pos_;
        if (!inFrame_) {
            if (avail < 2) return {};
            const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
            // A frame with any of the three reserved bits set fails.
            if (h[0] & 0x70) return failWith(protocolError);
            const bool fin = h[0] & 0x80;
            const uint8_t op = h[0] & 0x0F;
            uint64_t len = h[1] & 0x7F;
            size_t headLen = 2;
            if (len == 126) {
                if (avail < 4) return {};
                len = static_cast<uint64_t>(h[2]) << 8 | h[3];
                headLen = 4;
                // Lengths must use the shortest form. A 16-bit length below 126, or a 64-bit one
                // of 0xFFFF or less or with its top bit set, is refused.
                if (len < 126) return failWith(protocolError);
            } else if (len == 127) {
                if (avail < 10) return {};
                len = 0;
                for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
                headLen = 10;
                if (len >> 63) return failWith(protocolError);
                if (len <= 0xFFFF) return failWith(protocolError);
            }
            // Every frame from the page must be masked.
            if (!(h[1] & 0x80)) return failWith(protocolError);
            if (op >= opClose) {
                if (op > opPong) return failWith(protocolError);
                if (!fin) return failWith(protocolError);
                if (len > 125) return failWith(protocolError);
            } else if (op == opContinuation) {
                if (msgOpcode_ == 0) return failWith(protocolError);
            } else if (op == opText || op == opBinary) {
                if (msgOpcode_ != 0) return failWith(protocolError);
            } else {
                return failWith(protocolError);
            }
            // The limit applies to the whole message. With `maxMessage_` 1000, 900 bytes already
            // gathered and a 200-byte frame, 200 > 100 fails with tooBig.
            if (op < opClose && len > maxMessage_ - msg_.size()) return failWith(tooBig);
            // Nothing is consumed until the mask key has arrived, so on needMore the header is
            // parsed again on the next call.
            if (avail < headLen + 4) return {};
            std::memcpy(mask_.data(), h + headLen, 4);
            pos_ += headLen + 4;
            avail -= headLen + 4;
            inFrame_ = true;
            opcode_ = op;
            fin_ = fin;
            remain_ = len;
            maskPos_ = 0;
            if (op == opText || op == opBinary) msgOpcode_ = op;
        }

        // Control frames may arrive between a message's fragments. `msgOpcode_` and `msg_` are
        // left as they are.
        if (opcode_ >= opClose) {
            // Control frames are short: they are parsed once whole.
            if (avail < remain_) return {};
            char* p = in_.data() + pos_;
            const size_t n = static_cast<size_t>(remain_);
            unmask(p, n);
            pos_ += n;
            inFrame_ = false;
            event e;
            e.data = {p, n};
            if (opcode_ == opPing) {
                e.what = kind::ping;
                return e;
            }
            if (opcode_ == opPong) {
                e.what = kind::pong;
                return e;
            }
            // A one-byte close payload is an error; an empty one gives code 0.
            if (n == 1) return failWith(protocolError);
            if (n >= 2) {
                e.code = static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                               static_cast<unsigned char>(p[1]));
                if (!validCloseCode(e.code)) return failWith(protocolError);
                if (!validUTF8({p + 2, n - 2})) return failWith(invalidPayload);
            }
            e.what = kind::close;
            ended_ = true;
            return e;
        }

        const bool text = msgOpcode_ == opText;
        // The copy-free path needs a single final frame, nothing gathered before it and the whole
        // payload already read.
        if (fin_ && opcode_ != opContinuation && msg_.empty() && avail >= remain_) {
            // A message in one frame, whole in the buffer: unmasked where it lies.
            char* p = in_.data() + pos_;
            const size_t n = static_cast<size_t>(remain_);
            unmask(p, n);
            pos_ += n;
            inFrame_ = false;
            msgOpcode_ = 0;
            if (text && !validUTF8({p, n})) return failWith(invalidPayload);
            event e;
            e.what = text ? kind::text : kind::binary;
            e.data = {p, n};
            return e;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, remain_));
        if (take > 0) {
            msg_.append(in_.data() + pos_, take);
            unmask(msg_.data() + msg_.size() - take, take);
            pos_ += take;
            remain_ -= take;
        }
        if (remain_ > 0) return {};
        inFrame_ = false;
        // A frame that is not final loops back to parse the next frame header from the same
        // buffer.
        if (!fin_) continue;
        // `done_` keeps the message until the next call; `msg_` takes `done_`'s old buffer and is
        // cleared for reuse.
        done_.swap(msg_);
        msg_.clear();
        msgOpcode_ = 0;
        if (text && !validUTF8(done_)) return failWith(invalidPayload);
        event e;
        e.what = text ? kind::text : kind::binary;
        e.data = {done_.data(), done_.size()};
        return e;
    }
}

}  // namespace tallwyn
