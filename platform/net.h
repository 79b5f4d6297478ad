#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tallwyn::platform {

// Opens, binds and listens on `ep` so that no other socket can share the port: plain
// address reuse on Linux, exclusive use on Windows. The acceptor is left closed on error.
boost::system::error_code bindListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tallwyn::platform
