#pragma once

// Airtime pacing of the frames written to the radio board: two classes of queue, a
// bounded backlog, stale frames thrown away, and a wait after every frame that follows
// the board's airtime estimate and stretches while the channel reports busy.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "lora/slip.h"

namespace tallwyn {

// One queued frame.
struct pacedPkt {
    bytes frame;         // SLIP-encoded, written unchanged
    int64_t airLen = 0;  // length of the IPv4 packet inside, without escapes or header
    std::chrono::steady_clock::time_point at;  // when it was queued
};

class pacer : public std::enable_shared_from_this<pacer> {
  public:
    // Staleness and the quiet spell are durations: a step of the wall clock must neither
    // make the whole queue stale nor hold off recovery.
    using clock = std::chrono::steady_clock;
    using writeFn = std::function<boost::asio::awaitable<Status>(const bytes& frame)>;
    using sleepFn = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

    static constexpr size_t queueLimit = 10;
    static constexpr std::chrono::seconds maxAge{3};
    static constexpr int64_t defaultFullMs = 400;
    static constexpr int64_t defaultSmallMs = 60;
    static constexpr std::chrono::milliseconds margin{60};
    static constexpr int64_t factorMin = 1000;
    static constexpr int64_t factorMax = 4000;
    static constexpr std::chrono::seconds quietBeforeRecovery{5};

    // Use newPacer.
    pacer(boost::asio::any_io_executor ex, int64_t fullMs, int64_t smallMs, writeFn write);

    // Queues frame; pkt is the IPv4 packet inside, which decides its class and airLen.
    // Never waits for the radio. Safe from any thread.
    void push(byteView pkt, bytes frame);
    // The next fresh frame, interactive ones first; nullopt once the pacer is closed.
    boost::asio::awaitable<std::optional<pacedPkt>> pop();
    // The sending loop: ends when the pacer is closed or a write fails.
    boost::asio::awaitable<void> run();
    // How long to wait after sending a frame of airLen bytes.
    std::chrono::nanoseconds cost(int64_t airLen) const;
    // The board reported a busy channel.
    void backoff();
    // One recovery step after a frame sent in a quiet spell.
    void recover();
    // Stops the pacer for good; queued frames are discarded.
    void close();

    std::chrono::nanoseconds airFull() const { return airFull_; }
    std::chrono::nanoseconds airSmall() const { return airSmall_; }
    int64_t factorNow() const { return factor_.load(); }

    std::atomic<int32_t> Queued{0};
    std::atomic<uint64_t> Dropped{0};

    // The clock and the wait between frames; the steady clock and a steady timer unless
    // replaced (tests, the pacing model), which must happen before run starts.
    std::function<clock::time_point()> now;
    sleepFn sleep;

  private:
    void wake();

    boost::asio::any_io_executor ex_;

    std::mutex mu_;  // guards hi_, lo_, closed_
    std::deque<pacedPkt> hi_;
    std::deque<pacedPkt> lo_;
    bool closed_ = false;
    // Wakes pop; one pending signal is enough because pop looks at the queues again.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;

    std::chrono::nanoseconds airFull_;
    std::chrono::nanoseconds airSmall_;
    writeFn write_;
    std::atomic<int64_t> factor_{1000};
    // The last busy notice in ns of clock's epoch; noBusyYet until the first one.
    static constexpr int64_t noBusyYet = INT64_MIN;
    std::atomic<int64_t> lastBusy_{noBusyYet};
};

std::shared_ptr<pacer> newPacer(boost::asio::any_io_executor ex, int64_t fullMs, int64_t smallMs,
                                pacer::writeFn write);

// The class of a packet: true for interactive (small, ICMP, TCP control and short
// segments, DNS), false for bulk.
bool interactive(byteView pkt);

}  // namespace tallwyn
