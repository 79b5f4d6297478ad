#pragma once

// Which packets from this PC's adapter may go out on the radio, and the MSS clamp that
// makes TCP fit the radio's packet size instead of being refused.

#include <span>
#include <string>

#include "lora/slip.h"

namespace tallwyn {

enum class dropReason : uint8_t {
    none,
    ipv6,
    notIPv4,
    outsideNetwork,
    broadcast,
    toSelf,
    tooBig,
    notPublic,  // given only by the gateway classification, for internet-bound packets
};

// Why a packet may not go out; callers compare reason, the text is for logs and status.
struct outboundDrop {
    dropReason reason = dropReason::none;
    size_t length = 0;  // the packet's length, which the tooBig text names

    explicit operator bool() const { return reason != dropReason::none; }
    std::string text() const;
};

// No reason when pkt may go out on the radio, else why not.
outboundDrop outboundDropReason(byteView pkt, const ip4& self);

// Lowers the MSS option of a TCP SYN or SYN-ACK to mss, keeping the TCP checksum valid.
// Returns true when it changed pkt. Never changes the length.
bool clampMSS(std::span<uint8_t> pkt, uint16_t mss);

}  // namespace tallwyn
