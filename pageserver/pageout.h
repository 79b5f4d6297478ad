#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallwyn {

// What a page's connection sends: WebSocket messages in the order they were queued,
// each a frame of its own, and as many as are waiting put into one socket write. The
// queue holds a bounded number of messages; a producer waits while it is full. When the
// connection is idle a message is written at once, without a trip through the writer.
// Used by one network thread only.
class pageOut {
  public:
    using socket = boost::asio::ip::tcp::socket;
    using clock = std::chrono::steady_clock;

    static constexpr size_t capacity = 256;
    // At most this many messages go into one socket write (two buffers each, within the
    // 64 buffers the socket layer passes on at once).
    static constexpr size_t batchLimit = 32;

    // `onFail` runs once when a write fails or one message takes longer than `writeLimit`.
    pageOut(socket& sock, std::chrono::milliseconds writeLimit, std::function<void()> onFail);
    pageOut(const pageOut&) = delete;
    pageOut& operator=(const pageOut&) = delete;

    // Queues one message; waits while the queue is full. Dropped once closed.
    boost::asio::awaitable<void> send(bool binary, std::string data);
    // Queues binary messages in order, waiting for room as needed; `msgs` is emptied.
    boost::asio::awaitable<void> sendBinaries(std::vector<std::string>& msgs);
    // Queues a control frame (a pong, a close) with its payload, waiting for room like a
    // message: a page that sends pings and reads nothing is held back as one that sends
    // data would be.
    boost::asio::awaitable<void> sendFrame(uint8_t opcode, std::string payload);

    // The writer: finishes what could not be written at once. Returns once closed or failed.
    boost::asio::awaitable<void> run();
    // Completes when everything queued so far is written, or once closed.
    boost::asio::awaitable<void> drained();
    void close();
    bool closed() const { return closed_; }

  private:
    struct frame {
        std::array<unsigned char, 10> head{};
        uint8_t headLen = 0;
        std::string body;
        size_t sent = 0;  // of head and body together
        size_t size() const { return headLen + body.size(); }
    };

    void push(uint8_t opcode, std::string data);
    // Writes without waiting as much as the socket takes; hands what is left to the writer.
    void writeNow();
    void gather(std::vector<boost::asio::const_buffer>& bufs) const;
    // Accounts for `n` written bytes: finished frames leave the queue.
    void advance(size_t n);
    void fail();
    void armWatchdog(clock::time_point at);
    void wake(boost::asio::steady_timer& t, int waiting);
    boost::asio::awaitable<void> waitOn(boost::asio::steady_timer& t, int& waiting);

    socket& sock_;
    const std::chrono::milliseconds writeLimit_;
    std::function<void()> onFail_;
    std::deque<frame> q_;
    size_t messages_ = 0;      // queued frames counted against the capacity
    bool asyncWrite_ = false;  // the writer's write is in flight: nobody else writes
    bool closed_ = false;
    clock::time_point headSince_;  // when the oldest queued frame became the one being written
    boost::asio::steady_timer watchdog_;
    bool watchdogArmed_ = false;
    // Timers that never expire, used as wake-up signals.
    boost::asio::steady_timer writerWake_;
    boost::asio::steady_timer roomWake_;
    int writerWaiting_ = 0;
    int roomWaiting_ = 0;  // producers waiting for room, and callers of drained()
    std::vector<boost::asio::const_buffer> bufs_;
    // The watchdog's handler may run after this object is gone; it checks this first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tallwyn
