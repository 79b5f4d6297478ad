#include "platform/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tallwyn::platform {

namespace {
boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}
}  // namespace

boost::system::error_code bindListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::tcp::endpoint& ep) {
    boost::system::error_code ec, ignored;
    acc.open(ep.protocol(), ec);
    // Set before any child program can exist: the helper starts none before listening.
    if (!ec && ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec = lastError();
    // On Linux, address reuse only skips TIME_WAIT; it never lets two listeners share a port.
    if (!ec) acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    // Accepting after a readiness wait must never block the network thread.
    if (!ec) acc.native_non_blocking(true, ec);
    if (ec) acc.close(ignored);
    return ec;
}

boost::system::error_code acceptPending(boost::asio::ip::tcp::acceptor& acc,
                                        boost::asio::ip::tcp::socket& out) {
    // accept4 marks the socket in the same call, so no child started meanwhile gets it.
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
        return lastError();
    }
    boost::system::error_code ec;
    out.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace tallwyn::platform
