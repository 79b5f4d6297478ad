/*
 * Builds IPv4 packets carrying TCP or UDP the way a LoRa node would send them, and takes apart the
 * packets the gateway answers with, checking both checksums. ipPlain lays out the 20-byte IPv4
 * header, and tcpSeg and udpDgram wrap it around their segments. Each builder then fills in the
 * transport checksum over the finished packet, using l4Verify from the shared packet helpers.
 * rssKiB lets the tests read the process's resident memory.
 */
#pragma once

// A LoRa peer for the gateway tests: builds the TCP and UDP packets a node would send
// and reads the ones the gateway answers with.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "tests/lora/packets.h"

namespace tallwyn::testpkt {

// The TCP header's PSH flag bit, ready to pass as tcpSeg's flags.
inline constexpr uint8_t PSH = 0x08;

// An IPv4 packet without options (g++ 12 at -O3 misreads the empty-options copy of the
// general builder as out of bounds).
inline bytes ipPlain(uint8_t proto, ip4 src, ip4 dst, const bytes& payload) {
    // Starts zeroed, so the checksum field is 0 when the header sum is taken. The total length
    // written next counts the 20 header bytes, e.g. 25 for a five-byte payload.
    bytes p(20 + payload.size(), 0);
    // 0x45 means version 4 with a header length of five 32-bit words, that is, no options.
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    for (size_t i = 0; i < 4; ++i) p[12 + i] = src[i], p[16 + i] = dst[i];
    // The header checksum covers only the 20 header bytes, so copying the payload in afterwards
    // leaves it valid.
    uint16_t c = finish(sum16(p.data(), 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    for (size_t i = 0; i < payload.size(); ++i) p[20 + i] = payload[i];
    return p;
}

inline bytes tcpSeg(ip4 src, uint16_t sport, ip4 dst, uint16_t dport, uint32_t seq, uint32_t ack,
                    uint8_t flags, const std::string& data = {}, bool mssOption = false,
                    uint16_t wnd = 0xFFFF) {
    // The MSS option adds four bytes, giving a 24-byte header. The data-offset nibble written
    // below is thl / 4, so 5 or 6.
    size_t thl = mssOption ? 24 : 20;
    bytes seg(thl, 0);
    auto put16 = [&seg](size_t at, uint32_t v) {
        seg[at] = static_cast<uint8_t>(v >> 8);
        seg[at + 1] = static_cast<uint8_t>(v);
    };
    put16(0, sport);
    put16(2, dport);
    // seq and ack go out big-endian as two 16-bit halves; put16 keeps only the low 16 bits of what
    // it is given.
    put16(4, seq >> 16), put16(6, seq);
    put16(8, ack >> 16), put16(10, ack);
    seg[12] = static_cast<uint8_t>(thl / 4 << 4);
    seg[13] = flags;
    put16(14, wnd);
    if (mssOption) seg[20] = 2, seg[21] = 4, put16(22, 1460);
    seg.insert(seg.end(), data.begin(), data.end());
    bytes p = ipPlain(6, src, dst, seg);
    // The TCP checksum field at segment offset 16 is still zero here, so the value l4Verify
    // returns over the whole packet is what gets stored there.
    uint16_t c = l4Verify(p);
    p[20 + 16] = static_cast<uint8_t>(c >> 8);
    p[20 + 17] = static_cast<uint8_t>(c);
    return p;
}

inline bytes udpDgram(ip4 src, uint16_t sport, ip4 dst, uint16_t dport, const std::string& data) {
    bytes seg(8, 0);
    seg[0] = static_cast<uint8_t>(sport >> 8), seg[1] = static_cast<uint8_t>(sport);
    seg[2] = static_cast<uint8_t>(dport >> 8), seg[3] = static_cast<uint8_t>(dport);
    // The UDP length counts its own 8-byte header, e.g. 11 for the data "abc".
    size_t len = 8 + data.size();
    seg[4] = static_cast<uint8_t>(len >> 8), seg[5] = static_cast<uint8_t>(len);
    seg.insert(seg.end(), data.begin(), data.end());
    bytes p = ipPlain(17, src, dst, seg);
    // The same step as in tcpSeg, with the UDP checksum at segment offset 6.
    uint16_t c = l4Verify(p);
    p[20 + 6] = static_cast<uint8_t>(c >> 8);
    p[20 + 7] = static_cast<uint8_t>(c);
    return p;
}

// One TCP or UDP packet the gateway sent, taken apart.
struct parsed {
    ip4 src{}, dst{};
    uint8_t proto = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    uint16_t mss = 0;  // from a SYN's options, 0 when absent
    std::string data;
    bool checksumsOK = false;
};

// Header lengths are read from the packet itself, so an IPv4 header with options is handled too. A
// packet shorter than 20 bytes or with a version other than 4 gives nullopt. Protocols other than
// 6 and 17 keep only addresses, ports and the checksum result.
inline std::optional<parsed> parse(const bytes& p) {
    if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
    size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    auto be16 = [&p](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };
    auto be32 = [&](size_t at) { return uint32_t(be16(at)) << 16 | be16(at + 2); };
    parsed r;
    std::copy(p.begin() + 12, p.begin() + 16, r.src.begin());
    std::copy(p.begin() + 16, p.begin() + 20, r.dst.begin());
    r.proto = p[9];
    // True only when the IPv4 header sums to zero with its own checksum included and l4Verify over
    // the whole packet also gives 0.
    r.checksumsOK = finish(sum16(p.data(), ihl)) == 0 && l4Verify(p) == 0;
    r.sport = be16(ihl);
    r.dport = be16(ihl + 2);
    if (r.proto == 6) {
        size_t thl = static_cast<size_t>(p[ihl + 12] >> 4) * 4;
        r.seq = be32(ihl + 4);
        r.ack = be32(ihl + 8);
        r.flags = p[ihl + 13];
        r.wnd = be16(ihl + 14);
        // Walks the options after the fixed 20 bytes. Kinds 0 and 1 advance one byte; every other
        // kind skips by its length byte, with the loop's ++i supplying the last step. For the
        // bytes 02 04 05 B4, mss becomes 1460.
        for (size_t i = ihl + 20; i + 3 < ihl + thl; ++i) {
            if (p[i] == 2 && p[i + 1] == 4) r.mss = be16(i + 2);
            if (p[i] <= 1) continue;
            i += p[i + 1] - 1;
        }
        // The payload is everything after the TCP header up to the end of the buffer.
        r.data.assign(p.begin() + static_cast<long>(ihl + thl), p.end());
    } else if (r.proto == 17) {
        r.data.assign(p.begin() + static_cast<long>(ihl + 8), p.end());
    }
    return r;
}

// Resident memory of this process in KiB where the system tells it (Linux), else -1.
inline long rssKiB() {
    // Where the file does not exist the stream fails at once, the loop never runs and the result
    // is -1.
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long v = -1;
            // The number follows the key on the same line, e.g. "VmRSS:   12345 kB" gives 12345.
            f >> v;
            return v;
        }
        // Skips the rest of each line, up to 4096 characters, so the next read lands on the next
        // key.
        f.ignore(1 << 12, '\n');
    }
    return -1;
}

}  // namespace tallwyn::testpkt
