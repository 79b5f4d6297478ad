/*
 * Builds outgoing packets (six-byte header, version, type, length, data, an 8-bit sum and a
 * newline) and scans incoming bytes for them, keeping unfinished packets buffered between feed
 * calls.
 */
#include "lora/improv.h"

namespace tallwyn {

namespace {

constexpr std::array<uint8_t, 6> improvHeader = {'I', 'M', 'P', 'R', 'O', 'V'};

uint8_t sum8(byteView b) {
    unsigned s = 0;
    for (uint8_t x : b) s += x;
    return static_cast<uint8_t>(s);
}

}  // namespace

bytes improvPacket(uint8_t typ, byteView data) {
    // Data past 255 bytes is dropped, so its length fits in the single length byte.
    if (data.size() > 255) data = data.first(255);
    bytes out(improvHeader.begin(), improvHeader.end());
    out.reserve(data.size() + 11);
    out.push_back(1);
    out.push_back(typ);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The sum covers the header through the data; with 2 data bytes the packet is 13 bytes long,
    // with the sum at index 11.
    out.push_back(sum8(out));
    out.push_back(0x0A);
    return out;
}

bytes improvNetStart() {
    const uint8_t cmd[] = {cmdNetStart, 0x00};
    return improvPacket(improvRPCCommand, cmd);
}

std::optional<improvMsg> improvScanner::feed(byteView data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    for (;;) {
        int64_t i = indexOf(buf_, improvHeader);
        if (i < 0) {
            // Keep enough for a header split across two reads.
            if (buf_.size() > 5) buf_.erase(buf_.begin(), buf_.end() - 5);
            return std::nullopt;
        }
        buf_.erase(buf_.begin(), buf_.begin() + i);
        if (buf_.size() < 9) return std::nullopt;
        size_t n = buf_[8];
        // A packet needs n + 10 bytes: nine before the data, n data bytes and the sum. The
        // trailing newline is not checked, and the next header search skips it.
        if (buf_.size() < n + 10) return std::nullopt;
        bool valid = buf_[6] == 1 && buf_[9 + n] == sum8(byteView(buf_).first(n + 9));
        improvMsg msg;
        if (valid) {
            msg.type = buf_[7];
            msg.data.assign(buf_.begin() + 9, buf_.begin() + 9 + static_cast<ptrdiff_t>(n));
        }
        // A damaged packet is consumed whole, as long as its own length byte says.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n + 10));
        if (valid) return msg;
    }
}

}  // namespace tallwyn
