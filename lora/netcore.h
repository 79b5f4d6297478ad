#pragma once

// The wire protocol between the PC and the radio board: SLIP framing and the frame
// header, the Improv handshake packets and the network-start result, and the rules for
// packets leaving towards the radio.
//
// Everything here is pure and depends only on the standard library (and the text
// helpers), so the fuzzing toolchain can build it on its own. That toolchain's standard
// library has no <expected>, which is why parseNetStart reports its error as a text.

#include <array>
#include <cstdint>
#include <optional>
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

// ---- Frame header: control messages share the frame space with IPv4 packets ----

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

// ---- Improv serial packets and the network-start command ----

inline constexpr uint8_t improvErrorState = 2;
inline constexpr uint8_t improvRPCCommand = 3;
inline constexpr uint8_t improvRPCResult = 4;
inline constexpr uint8_t cmdNetStart = 0xF0;

// "IMPROV", version 1, typ, len, data, checksum, line feed. Data beyond 255 bytes does
// not fit the length byte and is left out.
bytes improvPacket(uint8_t typ, byteView data);

// The 13-byte network-start command: 49 4D 50 52 4F 56 01 03 02 F0 00 D3 0A.
bytes improvNetStart();

struct improvMsg {
    uint8_t type = 0;
    bytes data;
};

// Finds Improv packets in a byte stream that may also carry text and SLIP frames.
class improvScanner {
  public:
    // Appends data and returns the first complete, valid packet, removing it. Further
    // buffered packets come out of later calls with no data.
    std::optional<improvMsg> feed(byteView data = {});

  private:
    bytes buf_;
};

// What the board reports when it enters network mode.
struct netStartInfo {
    ip4 IP{};
    std::string Node;
    std::string Proto;
    int64_t AirFullMs = 0;
    int64_t AirSmallMs = 0;
};

// Parses the data of a network-start RPC result into info. Returns an empty text on
// success, else the reason the result is unusable.
std::string parseNetStart(byteView data, netStartInfo& info);

// ---- Outbound packet rules ----

// Empty when pkt may go out on the radio, else why not.
std::string outboundDropReason(byteView pkt, const ip4& self);

// Lowers the MSS option of a TCP SYN or SYN-ACK to mss, keeping the TCP checksum valid.
// Returns true when it changed pkt. Never changes the length.
bool clampMSS(std::span<uint8_t> pkt, uint16_t mss);

}  // namespace tallwyn
