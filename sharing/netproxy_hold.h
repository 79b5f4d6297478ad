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

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tallwyn {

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
    // How often a held write asks again; small beside the half second a frame takes.
    static constexpr std::chrono::milliseconds pollInterval{20};

    // `hold` false: writes go straight to the socket. `written`: what the socket carried
    // before.
    heldSocket(tcp::socket& s, bool hold, uint64_t written = 0)
        : sock_(s), hold_(hold), timer_(s.get_executor()), written_(written) {}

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

    // How much of `want` bytes may be written now; 0 means wait.
    std::size_t room(std::size_t want);

  private:
    template <class ConstBuffers>
    struct writeOp {
        heldSocket& h;
        ConstBuffers buffers;
        bool writing = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (writing) {
                h.written_ += n;
                self.complete(ec, n);
                return;
            }
            if (ec) {  // the wait was cancelled
                self.complete(ec, 0);
                return;
            }
            const std::size_t want = boost::asio::buffer_size(buffers);
            const std::size_t now = want == 0 ? 0 : h.room(want);
            if (want != 0 && now == 0) {
                h.timer_.expires_after(pollInterval);
                h.timer_.async_wait(std::move(self));
                return;
            }
            writing = true;
            h.sock_.async_write_some(boost::beast::buffers_prefix(now, buffers), std::move(self));
        }
    };

    tcp::socket& sock_;
    bool hold_;
    boost::asio::steady_timer timer_;
    uint64_t written_ = 0;
};

}  // namespace tallwyn
