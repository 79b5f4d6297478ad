#pragma once

// Builders of IPv4, TCP and UDP packets for the tests, with correct checksums, and an
// independent checksum verifier.

#include <cstdint>
#include <vector>

#include "lora/slip.h"

namespace tallwyn::testpkt {

inline uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) s += static_cast<uint32_t>(p[n - 1] << 8);
    return s;
}

inline uint16_t finish(uint32_t s) {
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// IPv4 packet with a correct header checksum; options pad the header when given.
inline bytes ip(uint8_t proto, ip4 src, ip4 dst, const bytes& payload, const bytes& options = {}) {
    size_t ihl = 20 + options.size();
    bytes p(ihl, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    size_t total = ihl + payload.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = proto;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    std::copy(options.begin(), options.end(), p.begin() + 20);
    uint16_t c = finish(sum16(p.data(), ihl));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Checksum over the pseudo-header and the whole segment; 0 when the stored one is right.
inline uint16_t l4Verify(const bytes& pkt) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    size_t len = pkt.size() - ihl;
    uint8_t pseudo[12] = {pkt[12],
                          pkt[13],
                          pkt[14],
                          pkt[15],
                          pkt[16],
                          pkt[17],
                          pkt[18],
                          pkt[19],
                          0,
                          pkt[9],
                          static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len)};
    return finish(sum16(pkt.data() + ihl, len, sum16(pseudo, 12)));
}

inline constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

// A TCP segment in an IPv4 packet, checksum filled in. options are padded to 4 bytes
// with end-of-list bytes.
inline bytes tcp(ip4 src, ip4 dst, uint8_t flags, bytes options = {}, size_t payloadLen = 0) {
    while (options.size() % 4) options.push_back(0);
    size_t thl = 20 + options.size();
    bytes seg(thl, 0);
    seg[0] = 0xC0, seg[1] = 0x01;  // source port 49153
    seg[2] = 0x00, seg[3] = 0x50;  // destination port 80
    seg[7] = 1;
    seg[12] = static_cast<uint8_t>(thl / 4 << 4);
    seg[13] = flags;
    seg[14] = 0xFF, seg[15] = 0xFF;
    std::copy(options.begin(), options.end(), seg.begin() + 20);
    for (size_t i = 0; i < payloadLen; ++i) seg.push_back(static_cast<uint8_t>(i * 7 + 3));
    bytes p = ip(6, src, dst, seg);
    uint16_t c = l4Verify(p);  // with the field still 0 this is the checksum itself
    p[20 + 16] = static_cast<uint8_t>(c >> 8);
    p[20 + 17] = static_cast<uint8_t>(c);
    return p;
}

inline bytes udp(ip4 src, ip4 dst, uint16_t sport, uint16_t dport, size_t payloadLen = 0) {
    bytes seg(8, 0);
    seg[0] = static_cast<uint8_t>(sport >> 8), seg[1] = static_cast<uint8_t>(sport);
    seg[2] = static_cast<uint8_t>(dport >> 8), seg[3] = static_cast<uint8_t>(dport);
    size_t len = 8 + payloadLen;
    seg[4] = static_cast<uint8_t>(len >> 8), seg[5] = static_cast<uint8_t>(len);
    seg.resize(len, 0x55);
    return ip(17, src, dst, seg);
}

// A packet of exactly total bytes (at least 28) to dst.
inline bytes sized(ip4 dst, size_t total, uint8_t proto = 17) {
    bytes payload(total - 20, 0x11);
    return ip(proto, {10, 73, 1, 1}, dst, payload);
}

}  // namespace tallwyn::testpkt
