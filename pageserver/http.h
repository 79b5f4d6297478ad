#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallwyn {

class server;

using httpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Sets the CORS headers when the request's origin is allowed; returns whether it is.
bool cors(httpResponse& res, const httpRequest& req, const std::vector<std::string>& extra);

// The path of a request target, in origin form ("/info?x") or absolute form
// ("http://127.0.0.1:47321/info").
std::string_view targetPath(std::string_view target);

// Whether a Sec-WebSocket-Key is the base64 text of 16 bytes.
bool validWebSocketKey(std::string_view key);

// The open HTTP connections of one server, so that a flood of idle ones cannot use up
// the process's descriptors: at the cap, the oldest connection that is only waiting
// (for a request head, or draining an unread body) is closed to make room. Touched only
// by the network thread.
class httpConnections {
  public:
    static constexpr size_t maxOpen = 256;

    // Registers a connection; 0 when all open ones are busy and it must be refused.
    uint64_t add(boost::asio::ip::tcp::socket& sock);
    void setWaiting(uint64_t id, bool waiting);
    void remove(uint64_t id);
    size_t size() const { return open_.size(); }

  private:
    struct entry {
        boost::asio::ip::tcp::socket* sock;
        bool waiting;
    };
    std::map<uint64_t, entry> open_;  // by age: ids only grow
    uint64_t next_ = 1;
};

// Serves one HTTP connection: requests one after another, /serial handed over.
// The table is shared: a connection's frame may outlive the server's own reference.
boost::asio::awaitable<void> serveHttp(server& srv, std::shared_ptr<httpConnections> table,
                                       boost::asio::ip::tcp::socket sock);

}  // namespace tallwyn
