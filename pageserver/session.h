#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pageserver/http.h"
#include "pageserver/pageout.h"
#include "pageserver/server.h"

namespace tallwyn {

// Closed by a port's reader as it ends; closePort waits on it for a bounded time.
class doneSignal {
  public:
    explicit doneSignal(boost::asio::any_io_executor ex) : timer_(ex) {}
    void close();
    // Completes when closed or after `limit`, whichever comes first.
    boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);

  private:
    bool closed_ = false;
    boost::asio::steady_timer timer_;
};

// The page's connection. The WebSocket library does the handshake (and the refusal of a
// page too many); after it the session reads and writes the frames itself.
using pageConn = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The page's bytes on their way to the port. The connection is read while the port
// is written, but only a bounded amount ahead: when the port falls behind, the page's
// reads wait, so a slow port pushes back on the page instead of filling memory.
// Used by one network thread only: one producer, one consumer.
class portQueue {
  public:
    // Room for a few 4 KiB messages: enough to keep the port busy while the next
    // message is read, small enough that a stalled port holds little.
    static constexpr size_t byteLimit = 32 * 1024;
    // Buffers kept for reuse; a rare large message's buffer is let go.
    static constexpr size_t spareLimit = 64 * 1024;

    explicit portQueue(boost::asio::any_io_executor ex);

    // A cleared buffer to read the next message into; its capacity is reused.
    std::string spare();
    // Queues without waiting; the caller waits for `room` afterwards. Dropped once closed.
    void push(std::string data);
    bool full() const { return bytes_ >= byteLimit; }
    // Completes once the queue is below its limit (or closed).
    boost::asio::awaitable<void> room();
    // Hands back a buffer that was never queued, for reuse.
    void recycle(std::string s);
    // The waiting messages, oldest first, up to `maxBytes` (at least one), waiting for
    // one; false once closed and empty. The caller hands them back through `done` after
    // writing them.
    boost::asio::awaitable<bool> pop(std::vector<std::string>& out, size_t maxBytes);
    void done(std::vector<std::string>& spent);
    // Nothing queued and nothing being written: a message may be written directly.
    bool idle() const { return queue_.empty() && inFlight_ == 0 && !closed_; }
    // Completes when every message pushed so far has been written.
    boost::asio::awaitable<void> drained();
    void close();

  private:
    std::deque<std::string> queue_;
    size_t bytes_ = 0;
    size_t inFlight_ = 0;  // messages popped, not yet done
    bool closed_ = false;
    std::vector<std::string> spares_;
    // Timers that never expire, used as wake-up signals: cancel wakes the one waiter.
    boost::asio::steady_timer producerWake_;
    boost::asio::steady_timer consumerWake_;
    bool producerWaiting_ = false;
    bool consumerWaiting_ = false;
};

// One connected page.
class pageSession : public std::enable_shared_from_this<pageSession> {
  public:
    static constexpr size_t readBufferSize = 4096;
    // Reads the port takes one after another, without waiting, while they come back large.
    static constexpr size_t readBurst = 8;

    pageSession(server& srv, std::string origin, pageConn conn);

    server& srv;
    const std::string origin;
    pageConn conn;
    // The page's place among the connected pages; empty until admitted.
    pageSlot slot;

    bool done() const { return cancelled_; }
    void cancel();

    // Queues one message, waiting while the queue is full; dropped once the session ends.
    boost::asio::awaitable<void> send(bool binary, std::string data);
    // Sends one compact JSON text as a text message.
    boost::asio::awaitable<void> sendText(std::string text);
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> portWriter();
    boost::asio::awaitable<void> readLoop();
    // After the read loop: lets the port writer end once the queue is empty.
    void endPortWrites() { toPort_.close(); }

    boost::asio::awaitable<Status> openPort(const std::string& name, int64_t baud);
    boost::asio::awaitable<void> closePort(std::string reason);

  private:
    using serialPtr = std::shared_ptr<boost::asio::serial_port>;
    boost::asio::awaitable<void> portReader(serialPtr port, std::shared_ptr<doneSignal> done);
    boost::asio::awaitable<void> writeToPort(const std::vector<std::string>& data);
    // Writes as much of `data` to the open port as it takes without waiting.
    // Nothing when no port is open.
    std::optional<size_t> writePortNow(std::span<const boost::asio::const_buffer> data);
    // Says goodbye with a close frame carrying `closePayload`, then waits (bounded) for the
    // page to close its side.
    boost::asio::awaitable<void> endConnection(std::string closePayload);
    static constexpr std::chrono::seconds closeLimit{5};
    // Hands the gathered messages to the port: written at once as far as an idle port
    // takes them, the rest queued.
    void flushGathered();

    bool cancelled_ = false;
    static constexpr std::chrono::seconds writeLimit{10};
    pageOut out_;
    portQueue toPort_;
    // The page's messages read while the ones behind them were already at hand: they
    // reach the port together, in one write.
    std::vector<std::string> gathered_;
    size_t gatheredBytes_ = 0;
    static constexpr size_t gatherLimit = 64;  // messages

    // Declared before the port, so the claim is released only after the port is gone.
    portOwner owner_;
    std::mutex mu_;  // guards port_, portName_, portDone_
    serialPtr port_;
    std::string portName_;
    std::shared_ptr<doneSignal> portDone_;
};

// The /serial handler: runs the whole life of one page's session.
boost::asio::awaitable<void> handleSerial(server& srv, boost::beast::tcp_stream stream,
                                          httpRequest req);

}  // namespace tallwyn
