#include "platform/tcpqueue.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tallwyn::platform {

std::optional<tcpSendQueue> tcpQueued(boost::asio::ip::tcp::socket& s, uint64_t /*written*/) {
    if (!s.is_open()) return std::nullopt;
    const int fd = s.native_handle();
    // SIOCOUTQ on a TCP socket is everything written and not yet acknowledged.
    int outq = 0;
    if (::ioctl(fd, SIOCOUTQ, &outq) != 0 || outq < 0) return std::nullopt;
    // The effective segment size, options such as timestamps already taken off.
    int mss = 0;
    socklen_t len = sizeof mss;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss < 0) mss = 0;
    return tcpSendQueue{static_cast<uint64_t>(outq), static_cast<uint32_t>(mss)};
}

}  // namespace tallwyn::platform
