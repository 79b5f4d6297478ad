/*
 * Test helpers: the Internet checksum over a byte span, and reading or writing a whole text file
 * through standard streams.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

namespace tallwyn::testing {

// The Internet checksum (ones' complement of the ones' complement sum).
inline uint16_t ipv4Checksum(std::span<const uint8_t> data) {
    uint32_t sum = 0;
    // Bytes are summed as big-endian 16-bit words; an odd trailing byte counts as the high byte of
    // a word whose low byte is zero, and carries are folded back in before the complement.
    for (size_t i = 0; i < data.size(); i += 2)
        sum += (data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace tallwyn::testing
