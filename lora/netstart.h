#pragma once

// The board's answer to the network-start command: the node's address, its name, the
// protocol version and the airtimes of its frames.
//
// The fuzzing toolchain's standard library has no <expected>, so the failure is a
// small value of its own rather than a Result.

#include <string>

#include "lora/slip.h"

namespace tallwyn {

struct netStartInfo {
    ip4 IP{};
    std::string Node;
    std::string Proto;
    int64_t AirFullMs = 0;
    int64_t AirSmallMs = 0;
};

enum class netStartFault : uint8_t {
    none,
    notResult,    // not a network-start result at all
    truncated,    // a string runs past the end
    shortResult,  // fewer than three strings
    badAddress,   // not a host of 10.73.0.0/16
    badProto,     // a protocol version this side does not speak
};

struct netStartError {
    netStartFault fault = netStartFault::none;
    std::string detail;  // the offending string, for badAddress and badProto

    explicit operator bool() const { return fault != netStartFault::none; }
    // The message shown to the user.
    std::string text() const;
};

// Parses the data of a network-start RPC result into info, which is left alone on
// failure.
netStartError parseNetStart(byteView data, netStartInfo& info);

}  // namespace tallwyn
