#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "pageserver/constants.h"
#include "pageserver/http.h"
#include "pageserver/netstatus.h"

namespace tallwyn {

class server;

// The owner of a serial port: a connected page, or the network bridge's owner record,
// which carries only its server and its origin.
class session {
  public:
    session(server& srv, std::string origin) : srv(srv), origin(std::move(origin)) {}
    virtual ~session() = default;

    server& srv;
    const std::string origin;
};

using statusFunc = std::function<void(const std::string& text, bool active)>;

// The server's network slot. The network bridge plugs its status in here.
struct netState {
    std::mutex mu;
    std::string lastErr;
    // Reports the joined network's status; empty while no bridge exists.
    std::function<netStatus()> bridgeStatus;
};

std::string portKey(std::string_view name);
std::string ownerName(const session& owner);

// The process-wide object shared by the page server, the network bridge and the tray.
class server {
  public:
    server(boost::asio::io_context& io, std::string version, std::vector<std::string> extraOrigin,
           statusFunc status, bool netUseRoute);

    boost::asio::io_context& io;
    const std::string version;
    const std::vector<std::string> extraOrigin;
    statusFunc status;

    std::mutex mu;                           // guards sessions and owners
    std::set<session*> sessions;             // connected pages
    std::map<std::string, session*> owners;  // port key -> owner

    netState net;
    const bool netUseRoute;

    // Serves the listener until accepting fails; returns that error.
    boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor& listener);

    bool busy();
    Status claim(const std::string& name, session* owner);
    void release(const std::string& name, session* owner);
    void refreshStatus();
    netStatus netStatusNow();

    // The body of /info, with its line end.
    std::string infoBody();

  private:
    boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket sock);
    std::shared_ptr<httpConnections> conns_ = std::make_shared<httpConnections>();
};

}  // namespace tallwyn
