#pragma once

// Switches the radio board into network mode over its serial line and returns what the
// board reports.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/serial_port.hpp>
#include <chrono>
#include <functional>
#include <span>

#include "common/error.h"
#include "lora/improv.h"
#include "lora/netstart.h"

namespace tallwyn {

// The port operations and the clock the handshake runs on. The real port is wrapped by
// serialHandshakeIO; tests pass doubles with a fake clock.
struct handshakeIO {
    using timePoint = std::chrono::steady_clock::time_point;
    // Reads what has arrived, waiting at most maxWait; returns 0 bytes when nothing came.
    std::function<boost::asio::awaitable<Result<size_t>>(std::span<uint8_t> buf,
                                                         std::chrono::nanoseconds maxWait)>
        read;
    // Writes all of data.
    std::function<boost::asio::awaitable<Status>(byteView data)> write;
    std::function<timePoint()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// Times of the handshake.
inline constexpr std::chrono::milliseconds handshakeDeadline{8000};
inline constexpr std::chrono::milliseconds handshakeResend{1500};
inline constexpr std::chrono::milliseconds handshakePause{150};
inline constexpr const char* msgBoardRefused =
    "the board refused network mode (file transfer bridge on?)";
inline constexpr const char* msgBoardNoAnswer =
    "the board did not answer: update its firmware (needs LoRa network support)";

// Sends the leave frame and the network-start command (again every 1.5 s) until the
// board answers or 8 s have passed.
boost::asio::awaitable<Result<netStartInfo>> netHandshake(handshakeIO io);

// The operations of an open serial port, on the steady clock and the port's executor.
handshakeIO serialHandshakeIO(boost::asio::serial_port& port);

// netHandshake over an open serial port.
boost::asio::awaitable<Result<netStartInfo>> netHandshake(boost::asio::serial_port& port);

}  // namespace tallwyn
