/*
 * Decides whether a packet from the adapter may be sent on the radio, and lowers the TCP MSS
 * option of connection-opening segments so the peer's later segments fit the radio packet size.
 * outboundDropReason runs its checks in a fixed order and reports the first that fails. clampMSS
 * walks the TCP options and patches the checksum incrementally with the big-endian helpers get16,
 * put16 and fold.
 */
#include "lora/outbound.h"

#include <algorithm>

namespace tallwyn {

std::string outboundDrop::text() const {
    switch (reason) {
        case dropReason::none:
            return {};
        case dropReason::ipv6:
            return "ipv6";
        case dropReason::notIPv4:
            return "not ipv4";
        case dropReason::outsideNetwork:
            return "outside 10.73.0.0/16";
        case dropReason::broadcast:
            return "broadcast";
        case dropReason::toSelf:
            return "to self";
        case dropReason::tooBig:
            return "too big (" + std::to_string(length) + " > " + std::to_string(maxRadioPacket) +
                   " bytes)";
        case dropReason::notPublic:
            return "not a public internet address";
    }
    // Reached only for a reason outside the enumerators; outboundDropReason itself never gives
    // notPublic.
    return {};
}

outboundDrop outboundDropReason(byteView pkt, const ip4& self) {
    // Tested before ipv4OK, so an IPv6 packet reports ipv6 rather than notIPv4.
    if (!pkt.empty() && pkt[0] >> 4 == 6) return {dropReason::ipv6, pkt.size()};
    if (!ipv4OK(pkt)) return {dropReason::notIPv4, pkt.size()};
    // Offset 16 is the IPv4 destination; ipv4OK has already ensured at least 20 bytes.
    const uint8_t* dst = &pkt[16];
    if (dst[0] != 10 || dst[1] != 73) return {dropReason::outsideNetwork, pkt.size()};
    if (dst[2] == 0 || dst[2] == 255 || dst[3] == 0 || dst[3] == 255)
        return {dropReason::broadcast, pkt.size()};
    if (std::equal(self.begin(), self.end(), dst)) return {dropReason::toSelf, pkt.size()};
    // Size comes last, so an oversized packet to an address outside 10.73 reports outsideNetwork.
    if (pkt.size() > maxRadioPacket) return {dropReason::tooBig, pkt.size()};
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

// Adds carries back into the low 16 bits as ones' complement sums need: 0x1FFFE folds to 0xFFFF.
uint32_t fold(uint32_t s) {
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return s;
}

}  // namespace

bool clampMSS(std::span<uint8_t> pkt, uint16_t mss) {
    if (!ipv4OK(pkt)) return false;
    if (pkt[9] != 6) return false;
    // A nonzero fragment offset means this packet does not start with the TCP header.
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
        // Kind 0 ends the list and kind 1 is a one-byte no-op; every other option needs a length
        // byte that fits within the header.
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
            // For at = 22 both words are the one at 22; for at = 23 they are the words at 22 and
            // 24.
            size_t last = (at + 1) & ~size_t(1);
            uint16_t before[2] = {get16(tcp, first), get16(tcp, last)};
            put16(tcp, at, mss);
            // The new checksum is ~(~HC + ~m + m'), with m and m' the old and new value of each
            // touched word, folded after each addition.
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
