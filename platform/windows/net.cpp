#include "platform/net.h"

#include <winsock2.h>

namespace tallwyn::platform {

boost::system::error_code bindListener(boost::asio::ip::tcp::acceptor& acc,
                                       const boost::asio::ip::tcp::endpoint& ep) {
    boost::system::error_code ec, ignored;
    acc.open(ep.protocol(), ec);
    // Address reuse on Windows lets a second socket share or steal a bound port, which
    // would defeat the instance check; exclusive use makes a taken port fail to bind
    // (WSAEADDRINUSE, or WSAEACCES when the holder is exclusive too).
    if (!ec) {
        BOOL on = TRUE;
        if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR)
            ec.assign(::WSAGetLastError(), boost::system::system_category());
    }
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (!ec) acc.native_non_blocking(true, ec);
    if (ec) acc.close(ignored);
    return ec;
}

boost::system::error_code acceptPending(boost::asio::ip::tcp::acceptor& acc,
                                        boost::asio::ip::tcp::socket& out) {
    boost::system::error_code ec;
    acc.accept(out, ec);
    if (!ec) out.non_blocking(false, ec);
    return ec;
}

}  // namespace tallwyn::platform
