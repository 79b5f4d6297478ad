/*
 * Byte-level helpers of the LoRa link: SLIP framing, the send-to header and node number, IPv4
 * header checks, Improv packets and their scanner, and parsing of the board's network-start
 * answer. It also holds the rules for dropping outbound packets and TCP MSS clamping with an
 * incremental checksum update. slipDecoder and improvScanner keep partial input between feed
 * calls; the other functions work only on their arguments.
 */
#include "lora/netcore.h"

#include <algorithm>

#include "common/text.h"

namespace tallwyn {

// ---- SLIP ----

bytes slipEncode(byteView payload) {
    // The END byte at both ends lets a receiver resynchronise after noise, and END or ESC inside
    // the payload becomes a two-byte escape. The reserve assumes one escape per eight bytes; more
    // only reallocates. An empty payload gives just two END bytes.
    bytes out;
    out.reserve(payload.size() + payload.size() / 8 + 2);
    out.push_back(slipEND);
    for (uint8_t b : payload) {
        if (b == slipEND) {
            out.push_back(slipESC);
            out.push_back(slipESCEND);
        } else if (b == slipESC) {
            out.push_back(slipESC);
            out.push_back(slipESCESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(slipEND);
    return out;
}

// A negative max becomes 0, which rejects every non-empty frame.
slipDecoder::slipDecoder(int64_t max) : max_(max < 0 ? 0 : max) {
    buf_.reserve(static_cast<size_t>(max_));
}

slipDecoder newSlipDecoder(int64_t max) {
    return slipDecoder(max);
}

// A frame is emitted only at an END with a non-empty buffer, no pending escape and no error, so
// repeated END bytes yield nothing. An ESC followed by anything but the two escape codes, or a
// frame growing past max_, marks the frame bad and drops bytes up to the next END. Example with
// max 3: END a b c d END yields nothing, and the next frame starts clean. buf_ persists, so a
// frame split across calls is joined.
std::vector<bytes> slipDecoder::feed(byteView data) {
    std::vector<bytes> frames;
    for (uint8_t b : data) {
        if (b == slipEND) {
            if (!bad_ && !esc_ && !buf_.empty()) frames.emplace_back(buf_.begin(), buf_.end());
            buf_.clear();
            esc_ = false;
            bad_ = false;
            continue;
        }
        if (bad_) continue;
        if (esc_) {
            esc_ = false;
            if (b == slipESCEND) {
                b = slipEND;
            } else if (b == slipESCESC) {
                b = slipESC;
            } else {
                bad_ = true;
                continue;
            }
        } else if (b == slipESC) {
            esc_ = true;
            continue;
        }
        if (static_cast<int64_t>(buf_.size()) >= max_) {
            bad_ = true;
            continue;
        }
        buf_.push_back(b);
    }
    return frames;
}

// ---- Frame header and shared helpers ----

bytes sendToFrame(uint16_t node, byteView pkt) {
    bytes out;
    out.reserve(pkt.size() + 4);
    // The header is a zero byte, the send-to code, then the node big-endian: node 0x0102 gives 00,
    // ctlSendTo, 01, 02.
    out.push_back(0x00);
    out.push_back(ctlSendTo);
    out.push_back(static_cast<uint8_t>(node >> 8));
    out.push_back(static_cast<uint8_t>(node & 0xFF));
    out.insert(out.end(), pkt.begin(), pkt.end());
    return out;
}

uint16_t nodeOf(const ip4& ip) {
    return static_cast<uint16_t>(ip[2] << 8 | ip[3]);
}

// Requires version 4, a header length (IHL times 4) of at least 20, and a total-length field
// exactly equal to the buffer size. A 60-byte total in a 64-byte buffer therefore fails. Together
// these guarantee that the header fits in the buffer.
bool ipv4OK(byteView pkt) {
    if (pkt.size() < 20) return false;
    if (pkt[0] >> 4 != 4) return false;
    size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (hl < 20) return false;
    size_t total = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
    if (total < hl) return false;
    return total == pkt.size();
}

std::string ipString(const ip4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

// An empty sub gives 0; no match gives -1.
int64_t indexOf(byteView b, byteView sub) {
    auto it = std::search(b.begin(), b.end(), sub.begin(), sub.end());
    if (it == b.end() && !sub.empty()) return -1;
    return it - b.begin();
}

// ---- Improv ----

namespace {

constexpr std::array<uint8_t, 6> improvHeader = {'I', 'M', 'P', 'R', 'O', 'V'};

uint8_t sum8(byteView b) {
    unsigned s = 0;
    for (uint8_t x : b) s += x;
    // The sum is truncated to its low byte, which is the sum modulo 256.
    return static_cast<uint8_t>(s);
}

}  // namespace

// The packet is eleven bytes plus the data. The checksum is taken after the data is added, so it
// covers the header, version, type and length as well.
bytes improvPacket(uint8_t typ, byteView data) {
    if (data.size() > 255) data = data.first(255);
    bytes out(improvHeader.begin(), improvHeader.end());
    out.reserve(data.size() + 11);
    out.push_back(1);
    out.push_back(typ);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(sum8(out));
    out.push_back(0x0A);
    return out;
}

bytes improvNetStart() {
    const uint8_t cmd[] = {cmdNetStart, 0x00};
    return improvPacket(improvRPCCommand, cmd);
}

// With no header in the buffer, only the last five bytes (one short of a header) are kept, so a
// header split across reads is found next time. Bytes before a header are discarded. The code
// waits for the length byte at index 8 and for n+10 bytes in all, with the checksum at 9+n. The
// trailing line feed is left for the next search to discard. Example: a packet carrying the two
// bytes F0 00 has n=2 and needs 12 bytes. Packets with a bad version or checksum are dropped and
// scanning continues.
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

namespace {

// Reads an unsigned decimal number at s[i]; false when there is no digit there. Values
// that overflow are capped, which every caller treats as out of range.
bool readUint(const std::string& s, size_t& i, int64_t& v) {
    size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Growth stops at 10^12, so a long run of digits yields a value that the address range
        // check rejects.
        if (v < 1'000'000'000'000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    return i > start;
}

// The decimal integer at the start of s (an optional sign, then digits); 0 when s does
// not start with one or the value does not fit.
int64_t leadingInt(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // The bound is checked before multiplying, so v*10+9 can never overflow.
        if (v > (INT64_MAX - 9) / 10) return 0;
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == start) return 0;
    return neg ? -v : v;
}

}  // namespace

std::string parseNetStart(byteView data, netStartInfo& info) {
    if (data.size() < 2 || data[0] != cmdNetStart) return "not a network-start result";
    std::vector<std::string> strs;
    for (size_t off = 2; off < data.size();) {
        size_t l = data[off++];
        // Written as a subtraction so it cannot overflow; off <= size holds here, so it cannot go
        // below zero either.
        if (l > data.size() - off) return "truncated result";
        strs.emplace_back(data.begin() + static_cast<ptrdiff_t>(off),
                          data.begin() + static_cast<ptrdiff_t>(off + l));
        off += l;
    }
    if (strs.size() < 3) return "short result";

    const std::string& addr = strs[0];
    int64_t n[4];
    size_t i = 0;
    bool read = true;
    for (int k = 0; k < 4 && read; ++k) {
        if (k > 0) {
            if (i >= addr.size() || addr[i] != '.') {
                read = false;
                break;
            }
            ++i;
        }
        read = readUint(addr, i, n[k]);
    }
    // The last two octets must lie between 1 and 254, which keeps the node's own address out of
    // what outboundDropReason calls broadcast.
    if (!read || n[0] != 10 || n[1] != 73 || n[2] < 1 || n[2] > 254 || n[3] < 1 || n[3] > 254)
        return "unexpected address " + quote(addr);

    netStartInfo out;
    out.IP = {10, 73, static_cast<uint8_t>(n[2]), static_cast<uint8_t>(n[3])};
    out.Node = strs[1];
    out.Proto = strs[2];
    // Air times are read only when both are present; otherwise the netStartInfo defaults stay.
    if (strs.size() >= 5) {
        out.AirFullMs = leadingInt(strs[3]);
        out.AirSmallMs = leadingInt(strs[4]);
    }
    // Checked after parsing, so the message can quote the protocol the board sent.
    if (out.Proto != "1" && out.Proto != "2")
        return "board speaks network protocol " + quote(out.Proto) +
               ", this Tallwyn Link speaks 1-2: update one of them";
    info = std::move(out);
    return {};
}

// ---- Outbound packet rules ----

std::string outboundDropReason(byteView pkt, const ip4& self) {
    // IPv6 is tested first; ipv4OK alone would call it "not ipv4".
    if (!pkt.empty() && pkt[0] >> 4 == 6) return "ipv6";
    if (!ipv4OK(pkt)) return "not ipv4";
    const uint8_t* dst = &pkt[16];
    if (dst[0] != 10 || dst[1] != 73) return "outside 10.73.0.0/16";
    if (dst[2] == 0 || dst[2] == 255 || dst[3] == 0 || dst[3] == 255) return "broadcast";
    if (std::equal(self.begin(), self.end(), dst)) return "to self";
    // Size is the last check, so a packet that fails an earlier rule is reported with that rule's
    // reason instead.
    if (pkt.size() > maxRadioPacket)
        return "too big (" + std::to_string(pkt.size()) + " > " + std::to_string(maxRadioPacket) +
               " bytes)";
    return {};
}

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v & 0xFF);
}

// Folds carries back into the low 16 bits, as one's-complement addition needs.
uint32_t fold(uint32_t s) {
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return s;
}

}  // namespace

// Acts only on unfragmented-offset IPv4 TCP segments with SYN set, where MSS options appear. It
// walks the options: 0 ends the list, 1 is a one-byte no-op, and any other kind needs a length
// byte of at least 2 that stays inside the header. It returns true only when it lowered an MSS
// above mss; a value already at or below mss leaves the packet untouched.
bool clampMSS(std::span<uint8_t> pkt, uint16_t mss) {
    if (!ipv4OK(pkt)) return false;
    if (pkt[9] != 6) return false;
    if ((get16(pkt, 6) & 0x1FFF) != 0) return false;
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (pkt.size() < ihl + 20) return false;
    std::span<uint8_t> tcp = pkt.subspan(ihl);
    if ((tcp[13] & 0x02) == 0) return false;
    size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (thl < 20 || thl > tcp.size()) return false;

    size_t i = 20;
    while (i < thl) {
        uint8_t kind = tcp[i];
        if (kind == 0) return false;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= thl) return false;
        size_t len = tcp[i + 1];
        if (len < 2 || i + len > thl) return false;
        if (kind == 2 && len == 4) {
            size_t at = i + 2;
            if (get16(tcp, at) <= mss) return false;
            // The checksum sums 16-bit words from the start of the segment. Without
            // no-op padding the value can sit at an odd offset and straddle two words,
            // so every word the value touches is updated (RFC 1624, eqn. 3).
            size_t first = at & ~size_t(1);
            size_t last = (at + 1) & ~size_t(1);
            uint16_t before[2] = {get16(tcp, first), get16(tcp, last)};
            put16(tcp, at, mss);
            // Starts from the complement of the stored checksum at TCP offset 16, adds each
            // touched word's old complement and new value, then stores the complement of the
            // result.
            uint32_t sum = static_cast<uint16_t>(~get16(tcp, 16));
            for (size_t w = first, k = 0; w <= last; w += 2, ++k)
                sum = fold(sum + static_cast<uint16_t>(~before[k]) + get16(tcp, w));
            put16(tcp, 16, static_cast<uint16_t>(~sum));
            return true;
        }
        i += len;
    }
    return false;
}

}  // namespace tallwyn
