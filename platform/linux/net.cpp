#include "platform/net.h"

namespace tallwyn::platform {

boost::system::error_code bindListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::tcp::endpoint& ep) {
    boost::system::error_code ec, ignored;
    acc.open(ep.protocol(), ec);
    // On Linux, address reuse only skips TIME_WAIT; it never lets two listeners share a port.
    if (!ec) acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) acc.close(ignored);
    return ec;
}

}  // namespace tallwyn::platform
