#pragma once

// The web proxy a gateway offers the other nodes of the LoRa network: absolute http://
// requests are forwarded and CONNECT requests tunnelled, to public internet addresses only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lora/slip.h"
#include "sharing/netproxy_hold.h"

namespace tallwyn {

// The identity of errNotPublic, kept by every error that wraps it.
extern const void* const errNotPublicTag;
inline constexpr const char* errNotPublicText = "destination is not a public internet address";
Error errNotPublic();

struct proxyRequest;

// True for an IPv4 address, or its IPv4-mapped IPv6 form, inside 10.73.0.0/16.
bool loraPeer(const boost::asio::ip::address& ip);

class gwProxy : public std::enable_shared_from_this<gwProxy> {
  public:
    using tcp = boost::asio::ip::tcp;
    using addressList = std::vector<boost::asio::ip::address>;

    // The outside operations; empty ones are filled with the real ones. Arguments passed by
    // reference live until the returned task ends.
    struct ops {
        std::function<bool(const ip4&)> allow;                        // may we connect there
        std::function<bool(const boost::asio::ip::address&)> peerOK;  // may this peer use us
        std::function<boost::asio::awaitable<Result<addressList>>(const std::string& host)> resolve;
        std::function<boost::asio::awaitable<Result<tcp::socket>>(const tcp::endpoint&)> dial;
        // whether what we send this peer crosses the radio, and is held back to its pace
        std::function<bool(const boost::asio::ip::address&)> paced;
        // reads the send queue of a socket towards such a peer
        radioBudget::queueReader queued;
    };

    static constexpr std::chrono::seconds readHeaderTimeout{60};
    static constexpr std::chrono::seconds connectTimeout{15};
    static constexpr size_t maxIdleUpstream = 16;
    static constexpr std::chrono::seconds idleUpstreamTimeout{60};
    static constexpr std::chrono::seconds closeGrace{2};

    ~gwProxy();

    // The listening address as host:port.
    std::string Addr() const;

    // Connects to `address` (host:port) through the first public IPv4 address that
    // accepts; `network` is ignored.
    // `address` must live until the task ends.
    boost::asio::awaitable<Result<tcp::socket>> dialPublic(std::string_view network,
                                                           const std::string& address);

    // Stops accepting, gives requests in progress up to closeGrace, then ends every client
    // connection and tunnel and drops the idle upstream connections. Runs on the proxy's
    // io_context.
    boost::asio::awaitable<void> close();

    // Idle upstream connections held for reuse.
    size_t idleUpstream() const { return idle_.size(); }

  private:
    friend Result<std::shared_ptr<gwProxy>> newGwProxyWith(boost::asio::io_context&,
                                                           const std::string&, ops);
    struct clientConn;
    struct idleConn;
    struct upstreamConn;

    gwProxy(boost::asio::io_context& io, tcp::acceptor ln, ops o);

    boost::asio::awaitable<void> serve();
    boost::asio::awaitable<void> serveConn(tcp::socket sock);
    boost::asio::awaitable<void> tunnel(heldSocket& toClient, tcp::socket& upstream);
    // Sends a plain HTTP request upstream and its answer back; false when the client
    // connection cannot carry another request.
    boost::asio::awaitable<bool> forward(
        boost::beast::tcp_stream& peer, heldSocket& peerOut, boost::beast::flat_buffer& peerBuf,
        boost::beast::http::request_parser<boost::beast::http::buffer_body>& rp,
        const proxyRequest& pr);
    boost::asio::awaitable<Result<upstreamConn>> upstreamFor(const std::string& target);
    void keepIdle(const std::string& target, tcp::socket sock);
    void spawn(boost::asio::awaitable<void> task);

    boost::asio::io_context& io_;
    tcp::acceptor ln_;
    ops ops_;
    bool closing_ = false;
    size_t tasks_ = 0;                           // running tasks of this proxy
    std::set<clientConn*> conns_;                // served client connections
    std::set<tcp::socket*> tunnelSockets_;       // both ends of every running tunnel
    std::list<std::shared_ptr<idleConn>> idle_;  // oldest first
    std::shared_ptr<radioBudget> budget_;        // shared by the writes to radio peers
};

// Listens on addr (host:port, IPv4) and starts serving; the listener's error unchanged.
Result<std::shared_ptr<gwProxy>> newGwProxyWith(boost::asio::io_context& io,
                                                const std::string& addr, gwProxy::ops o);
// The proxy with the real outside operations.
Result<std::shared_ptr<gwProxy>> newGwProxy(boost::asio::io_context& io, const std::string& addr);

}  // namespace tallwyn
