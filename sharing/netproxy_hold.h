#pragma once

// The write side of a proxy connection whose peer sits across the radio. The radio sends
// one frame about every half second from a queue of ten that drops frames older than 3 s,
// while the system's TCP starts with ten segments in flight and grows from there: left
// alone it overfills that queue, and the lost segments then wait out retransmission
// time-outs that are long at the radio's round trip. So a write waits while the socket
// has a few segments unsent or on their way, and then adds only whole segments up to that
// limit. Segments the peer reported received out of order, or that were given up as lost,
// no longer count, so that a resend is followed by new data whose acknowledgements reveal
// a lost resend long before a retransmission time-out would. Peers elsewhere are written
// to as they come.
//
// A browser opens several connections at once, and all of them share the one radio queue:
// so the held sockets of a proxy also share one budget of segments, handed out in turns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tcpqueue.h"

namespace tallwyn {

class heldSocket;

// What the held sockets of one proxy together may keep unsent or on their way to peers
// across the radio. Writers that find no room queue up and are served in turn, a few
// segments each, so that one busy connection cannot starve the others. Lives on the io
// thread; it asks the system again every pollInterval only while a writer waits.
class radioBudget : public std::enable_shared_from_this<radioBudget> {
  public:
    // What one connection may hold: so several together put no more into the radio's queue
    // than one does, which leaves it within the 3 s limit on a frame's age. Six measured
    // a few times more stale drops for no shorter fetches.
    static constexpr uint32_t budgetSegments = 4;
    // Handed out per turn: two keep the peer's delayed acknowledgements to one per turn.
    static constexpr uint32_t turnSegments = 2;
    // How often waiting writers are looked at again; small beside the half second a frame
    // takes.
    static constexpr std::chrono::milliseconds pollInterval{20};

    // How a socket's send queue is read: platform::tcpQueued, or a stand-in.
    using queueReader = std::function<std::optional<platform::tcpSendQueue>(
        boost::asio::ip::tcp::socket&, uint64_t)>;

    radioBudget(boost::asio::any_io_executor ex, queueReader queued)
        : timer_(std::move(ex)), queued_(std::move(queued)) {}
    radioBudget(const radioBudget&) = delete;
    radioBudget& operator=(const radioBudget&) = delete;

  private:
    friend class heldSocket;

    void join(heldSocket* h) { members_.push_back(h); }
    void leave(heldSocket* h);
    void withdraw(heldSocket* h);
    // Queues `h` for want bytes and serves the queue; h->granted_ tells what it got now.
    void ask(heldSocket* h);
    // Gives room to waiters in their order; a waiter that its own limit holds back keeps
    // its place without holding up those behind it.
    void serve();

    boost::asio::steady_timer timer_;
    queueReader queued_;
    bool polling_ = false;
    std::vector<heldSocket*> members_;
    std::deque<heldSocket*> waiting_;
};

class heldSocket {
  public:
    using tcp = boost::asio::ip::tcp;
    using executor_type = tcp::socket::executor_type;

    // Enough to keep the radio busy through a round trip with delayed acknowledgements,
    // few enough that the last of them leaves the radio's queue well inside 3 s.
    static constexpr uint32_t holdSegments = 4;
    // Segment payload assumed when the system does not say: the radio's MSS less the
    // timestamp option.
    static constexpr uint32_t defaultSegment = 178;

    // Without a budget, writes go straight to the socket. `written`: what the socket
    // carried before.
    heldSocket(tcp::socket& s, std::shared_ptr<radioBudget> budget, uint64_t written = 0)
        : sock_(s), budget_(std::move(budget)), timer_(s.get_executor()), written_(written) {
        if (budget_) budget_->join(this);
    }
    ~heldSocket() {
        if (budget_) budget_->leave(this);
    }
    heldSocket(const heldSocket&) = delete;
    heldSocket& operator=(const heldSocket&) = delete;

    executor_type get_executor() { return sock_.get_executor(); }
    tcp::socket& socket() { return sock_; }
    uint64_t written() const { return written_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& b, Token&& token) {
        return sock_.async_read_some(b, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& b, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            writeOp<ConstBuffers>{*this, b}, token, sock_);
    }

  private:
    friend class radioBudget;

    template <class ConstBuffers>
    struct writeOp {
        heldSocket& h;
        ConstBuffers buffers;
        enum { asking, waiting, writing } state = asking;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case writing:
                    h.written_ += n;
                    h.pending_ = 0;
                    self.complete(ec, n);
                    return;
                case waiting:
                    if (h.granted_ == 0) {  // the wait was cancelled
                        h.budget_->withdraw(&h);
                        self.complete(ec ? ec : boost::asio::error::operation_aborted, 0);
                        return;
                    }
                    break;
                case asking: {
                    const std::size_t want = boost::asio::buffer_size(buffers);
                    if (want == 0 || !h.budget_) {
                        h.granted_ = want;
                        break;
                    }
                    h.want_ = want;
                    h.budget_->ask(&h);
                    if (h.granted_ == 0) {
                        state = waiting;
                        h.timer_.expires_at(boost::asio::steady_timer::time_point::max());
                        h.timer_.async_wait(std::move(self));
                        return;
                    }
                    break;
                }
            }
            state = writing;
            const std::size_t now = h.granted_;
            h.granted_ = 0;
            h.sock_.async_write_some(boost::beast::buffers_prefix(now, buffers), std::move(self));
        }
    };

    tcp::socket& sock_;
    std::shared_ptr<radioBudget> budget_;
    boost::asio::steady_timer timer_;  // a waiting write sleeps on it until granted
    uint64_t written_ = 0;
    std::size_t want_ = 0;     // what a waiting write asks for
    std::size_t granted_ = 0;  // what it may write now
    // Granted and not yet reported written: the system's figures may not show it yet.
    std::size_t pending_ = 0;
    std::optional<platform::tcpSendQueue> queued_;  // as the budget last read it
};

}  // namespace tallwyn
