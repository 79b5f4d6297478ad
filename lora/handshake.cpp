/*
 * Puts the board into network mode by resending a leave frame and a start command on a schedule,
 * scanning the replies for a result or a refusal. netHandshake works only through the handshakeIO
 * functions. serialHandshakeIO supplies those functions for a real serial port, where each read
 * races a timer, and the overload that takes a port joins the two.
 */
#include "lora/handshake.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tallwyn {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<netStartInfo>> netHandshake(handshakeIO io) {
    std::array<uint8_t, 512> buf;
    improvScanner scanner;
    const bytes leave = slipEncode(ctlLeave);
    const bytes command = improvNetStart();

    const auto deadline = io.now() + handshakeDeadline;
    // nextSend starts at now, so the first round sends at once.
    auto nextSend = io.now();
    while (io.now() < deadline) {
        if (io.now() >= nextSend) {
            // The leave frame first, so a board still in network mode (an earlier run,
            // a crashed helper) listens for Improv again.
            if (auto st = co_await io.write(leave); !st) co_return std::unexpected(st.error());
            co_await io.sleep(handshakePause);
            if (auto st = co_await io.write(command); !st) co_return std::unexpected(st.error());
            // The next round is counted from after the pause, so, ignoring write time, rounds
            // start near 0, 1.65, 3.3, 4.95 and 6.6 s within the 8 s deadline.
            nextSend = io.now() + handshakeResend;
        }
        // Wait for input no longer than the next thing this loop has to do.
        auto wait = std::min(nextSend, deadline) - io.now();
        // The clamp keeps an overdue wait at zero rather than negative.
        auto n = co_await io.read(buf, std::max<std::chrono::nanoseconds>(wait, 0ns));
        if (!n) co_return std::unexpected(n.error());

        // The first call adds the new bytes, possibly none; the calls without bytes take further
        // packets already buffered.
        for (auto pkt = scanner.feed(byteView(buf).first(*n)); pkt; pkt = scanner.feed()) {
            const bytes& d = pkt->data;
            // Only an RPC result for the network-start command ends the loop; other packets are
            // skipped.
            if (pkt->type == improvRPCResult && !d.empty() && d[0] == cmdNetStart) {
                netStartInfo info;
                if (auto err = parseNetStart(d, info)) co_return fail(err.text());
                co_return info;
            }
            if (pkt->type == improvErrorState && !d.empty() && d[0] != 0)
                co_return fail(msgBoardRefused);
        }
    }
    co_return fail(msgBoardNoAnswer);
}

handshakeIO serialHandshakeIO(asio::serial_port& port) {
    // The functions hold the port by reference, so the port must outlive the returned value.
    handshakeIO io;
    io.read = [&port](std::span<uint8_t> buf,
                      std::chrono::nanoseconds maxWait) -> asio::awaitable<Result<size_t>> {
        asio::steady_timer timer(port.get_executor(), maxWait);
        // Both results are kept: a read that completed while the timer fired still
        // delivers its bytes.
        auto [order, readEc, n, timerEc] =
            co_await asio::experimental::make_parallel_group(
                port.async_read_some(asio::buffer(buf.data(), buf.size()), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timerEc;
        // Bytes that arrived are returned even when the timer completed first.
        if (n > 0) co_return n;
        // operation_aborted is the read cancelled by the timer; it counts as a timeout and returns
        // 0 bytes.
        if (readEc && readEc != asio::error::operation_aborted) co_return fail(readEc.message());
        co_return size_t{0};
    };
    io.write = [&port](byteView data) -> asio::awaitable<Status> {
        auto [ec, n] = co_await asio::async_write(port, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return fail(ec.message());
        co_return Status{};
    };
    io.now = [] { return std::chrono::steady_clock::now(); };
    io.sleep = [&port](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(port.get_executor(), d);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    return io;
}

asio::awaitable<Result<netStartInfo>> netHandshake(asio::serial_port& port) {
    co_return co_await netHandshake(serialHandshakeIO(port));
}

}  // namespace tallwyn
