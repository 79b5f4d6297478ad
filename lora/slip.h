#pragma once

// SLIP framing of the board's serial line and the two-byte frame header that lets
// control messages share the frame space with IPv4 packets, plus the small address
// helpers every part of the radio link uses.
//
// Pure and standard-library only, so the fuzzing toolchain builds it on its own.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tallwyn {

using bytes = std::vector<uint8_t>;
using byteView = std::span<const uint8_t>;
// An IPv4 address, four bytes in network order.
using ip4 = std::array<uint8_t, 4>;

// ---- SLIP (RFC 1055) ----

inline constexpr uint8_t slipEND = 0xC0;
inline constexpr uint8_t slipESC = 0xDB;
inline constexpr uint8_t slipESCEND = 0xDC;
inline constexpr uint8_t slipESCESC = 0xDD;

// ---- Frame header ----

inline constexpr std::array<uint8_t, 2> ctlKeepalive = {0x00, 0x01};  // PC to board
inline constexpr std::array<uint8_t, 2> ctlLeave = {0x00, 0x02};      // PC to board
inline constexpr uint8_t ctlSendTo = 0x03;                      // 00 03, node (big-endian), packet
inline constexpr std::array<uint8_t, 2> ctlAck = {0x00, 0x81};  // board to PC, exactly 2 bytes
inline constexpr uint8_t ctlBusy = 0x82;  // board to PC: 00 82 xx, exactly 3 bytes

// The largest IPv4 packet carried by the radio and the TCP MSS that fits in it.
inline constexpr size_t maxRadioPacket = 247;
inline constexpr uint16_t radioMSS = 190;

// One complete frame: END, the escaped payload, END (C0 C0 for an empty payload).
bytes slipEncode(byteView payload);

// Streaming decoder of the board's byte stream. Its gathering buffer is allocated once
// and reused; only completed frames are copied out.
class slipDecoder {
  public:
    explicit slipDecoder(int64_t max);

    // Consumes the next chunk and returns the frames completed within it, in order.
    // Empty frames, frames with a bad escape and frames longer than max never come out.
    std::vector<bytes> feed(byteView data);

  private:
    bytes buf_;
    int64_t max_;
    bool esc_ = false;
    bool bad_ = false;
};

slipDecoder newSlipDecoder(int64_t max);

// The unencoded ctlSendTo message for pkt: 00 03, node high, node low, pkt.
bytes sendToFrame(uint16_t node, byteView pkt);

// Node number of a LoRa address 10.73.x.y: x * 256 + y.
uint16_t nodeOf(const ip4& ip);

// One complete, plausible IPv4 packet: version 4, header length at least 20, total
// length field equal to the real length.
bool ipv4OK(byteView pkt);

std::string ipString(const ip4& ip);

// Position of the first occurrence of sub in b, or -1.
int64_t indexOf(byteView b, byteView sub);

}  // namespace tallwyn
