#pragma once

// The userspace gateway: terminates the TCP connections and UDP exchanges that LoRa
// peers send to internet addresses in lwIP, opens the matching connections from this PC
// and copies the data between the two. lwIP has one owner: every call into it runs on
// the gateway's strand.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "lora/slip.h"

namespace tallwyn {

struct gwCore;

// The internet side of a flow.
using netConn = std::variant<boost::asio::ip::tcp::socket, boost::asio::ip::udp::socket>;

// Opens an ordinary connection of network "tcp" or "udp" to "a.b.c.d:port" with a
// 15 s time-out; the socket uses the executor of the calling coroutine.
boost::asio::awaitable<Result<netConn>> dialInternet(std::string network, std::string address);

// How long the internet side may take to open, how long a UDP direction may stay
// silent, and how long the end of an internet connection waits for the peer to
// acknowledge the last bytes; replaceable for tests.
struct gwTimings {
    std::chrono::milliseconds dialTimeout{15000};
    std::chrono::milliseconds udpIdle{60000};
    std::chrono::milliseconds finDrain{20000};
};

class gateway {
  public:
    // Hands one IPv4 packet to the LoRa side. Called on the gateway's strand.
    using sendFn = std::function<void(bytes)>;
    using allowFn = std::function<bool(const ip4&)>;
    using dialFn = std::function<boost::asio::awaitable<Result<netConn>>(std::string network,
                                                                         std::string address)>;

    static constexpr int maxFlows = 64;
    static constexpr int maxRequests = 32;
    static constexpr size_t outQueue = 256;
    static constexpr uint16_t mtu = 230;
    static constexpr size_t udpBuffer = 2048;

    using timings = gwTimings;

    // lwIP is process-wide: one gateway at a time; a second fails with the CreateNIC
    // error until the first has closed.
    static Result<std::unique_ptr<gateway>> newGateway(boost::asio::any_io_executor ex,
                                                       sendFn send);
    static Result<std::unique_ptr<gateway>> newGatewayWith(boost::asio::any_io_executor ex,
                                                           sendFn send, allowFn allow, dialFn dial,
                                                           timings t = {});

    // Must be closed before it is dropped.
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    // One IPv4 packet from the LoRa side. Any thread; the work is posted to the strand.
    void inject(bytes pkt);
    // Stops everything; completes when every flow has ended and lwIP is released.
    boost::asio::awaitable<void> close();

    // Readable from any thread.
    uint64_t TCP() const;
    uint64_t UDP() const;
    uint64_t Refused() const;
    int flows() const;

  private:
    explicit gateway(std::shared_ptr<gwCore> core);
    std::shared_ptr<gwCore> core_;
};

}  // namespace tallwyn
