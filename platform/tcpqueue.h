#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace tallwyn::platform {

// What the system tells about the outgoing side of a connected TCP socket.
struct tcpSendQueue {
    // Bytes written that are still unsent or on their way: neither acknowledged nor, where
    // the system tells, reported received out of order or given up as lost.
    uint64_t unacked;
    uint32_t segment;  // payload bytes of a full segment; 0 when the system does not say
    // Of those, the unsent bytes that the peer's advertised window does not let go now; 0
    // when the system does not say.
    uint64_t blocked = 0;
};

// Reads the send queue of `s`; nothing when the system cannot tell (no such query, or a
// socket that is not connected). `written` is every byte written to `s` so far: Windows
// reports what it sent, not what it still holds.
std::optional<tcpSendQueue> tcpQueued(boost::asio::ip::tcp::socket& s, uint64_t written);

}  // namespace tallwyn::platform
