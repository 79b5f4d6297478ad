/*
 * Builds and recognises the gateway beacon, a fixed 40-byte IPv4/UDP broadcast, and records the
 * last beacon source and its time under a lock. Also decides where each outbound packet from this
 * PC goes: straight to a LoRa node, to the gateway in use, or dropped with a reason.
 */
#include "sharing/netshare.h"

#include <algorithm>
#include <cstring>

namespace tallwyn {

uint16_t ipChecksum(byteView data) {
    uint32_t sum = 0;
    size_t i = 0;
    // Bytes are summed as big-endian 16-bit words.
    for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd trailing byte counts as the high byte of a word padded with zero.
    if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    // Carries have been folded back into 16 bits; the sum is complemented.
    return static_cast<uint16_t>(~sum);
}

bytes gwBeacon(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    bytes p(gwBeaconLen, 0);
    // Version 4 with a 5-word header; the total length fits in the low byte, TTL is 1 and the
    // protocol is 17 (UDP).
    p[0] = 0x45;
    p[3] = gwBeaconLen;
    p[8] = 1;
    p[9] = 17;
    p[12] = a, p[13] = b, p[14] = c, p[15] = d;
    p[16] = 10, p[17] = 73, p[18] = 255, p[19] = 255;
    // The checksum is taken over the 20-byte header while its own field is still zero.
    uint16_t sum = ipChecksum(byteView(p).first(20));
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum & 0xFF);
    // Source and destination ports are both the beacon port.
    p[20] = p[22] = gwBeaconPort >> 8;
    p[21] = p[23] = gwBeaconPort & 0xFF;
    // UDP length is 8 header bytes plus the 12-byte payload; the UDP checksum stays zero.
    p[25] = 20;
    std::memcpy(&p[28], gwBeaconPayload, 12);
    return p;
}

gwBeaconResult parseGwBeacon(byteView p) {
    if (!ipv4OK(p)) return {};
    if (p[9] != 17) return {};
    if ((p[0] & 0x0F) != 5) return {};
    // Checked before bytes 22 and 23 are read.
    if (p.size() < 28) return {};
    if ((p[22] << 8 | p[23]) != gwBeaconPort) return {};
    // Only an exact 40-byte packet with the 12 payload bytes (no terminator) matches.
    if (p.size() != gwBeaconLen || std::memcmp(&p[28], gwBeaconPayload, 12) != 0) return {};
    if (p[12] != 10 || p[13] != 73) return {};
    // Host parts 0 and 255 are refused as sources.
    if (p[14] == 0 || p[14] == 255 || p[15] == 0 || p[15] == 255) return {};
    return {true, {p[12], p[13], p[14], p[15]}};
}

void gwSeen::set(const ip4& ip) {
    auto t = now();
    std::lock_guard lock(mu_);
    ip_ = ip;
    at_ = t;
}

gwSeen::seen gwSeen::get() const {
    auto t = now();
    std::lock_guard lock(mu_);
    // Strictly under 100 s counts as heard; before any set() it is never heard.
    bool heard = at_ && t - *at_ < heardFor;
    return {ip_, heard};
}

// Only the first two octets matter; the last two are ignored.
bool isPublicUnicast(uint8_t a, uint8_t b, uint8_t, uint8_t) {
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a >= 224) return false;  // multicast and reserved, 255.255.255.255 included
    return true;
}

// Only a drop for outsideNetwork while a gateway is in use is reconsidered; destination bytes
// 16–19 must be public, and the packet must fit one radio packet.
outboundClass classifyOutbound(byteView p, const std::optional<ip4>& gw, const ip4& self) {
    outboundDrop drop = outboundDropReason(p, self);
    if (!drop) return {outboundLoRa, {}};
    if (drop.reason != dropReason::outsideNetwork || !gw) return {outboundDropped, drop};
    if (!isPublicUnicast(p[16], p[17], p[18], p[19]))
        return {outboundDropped, {dropReason::notPublic, p.size()}};
    if (p.size() <= maxRadioPacket) return {outboundGateway, {}};
    return {outboundDropped, {dropReason::tooBig, p.size()}};
}

}  // namespace tallwyn
