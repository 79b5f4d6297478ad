#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tallwyn::platform {

// Opens, binds and listens on `ep` so that no other socket can share the port: plain
// address reuse on Linux, exclusive use on Windows. The listener is not inherited by
// child programs. The acceptor is left closed on error.
boost::system::error_code bindListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::tcp::endpoint& ep);

// Takes one pending connection from `acc` into `out` without blocking (would_block when
// none is pending); the new socket is not inherited by child programs.
boost::system::error_code acceptPending(boost::asio::ip::tcp::acceptor& acc,
                                        boost::asio::ip::tcp::socket& out);

}  // namespace tallwyn::platform
