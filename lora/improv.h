#pragma once

// Improv serial packets, the only language the board understands before it enters
// network mode.

#include <optional>

#include "lora/slip.h"

namespace tallwyn {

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

}  // namespace tallwyn
