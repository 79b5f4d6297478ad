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
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info)
        return std::nullopt;
    // Segments on their way, as the system's own congestion control counts them: sent,
    // less those the peer reported received out of order or that were given up as lost,
    // plus their resends.
    const int64_t segments =
        int64_t{info.tcpi_unacked} - info.tcpi_sacked - info.tcpi_lost + info.tcpi_retrans;
    const uint64_t onTheWay =
        segments > 0 ? static_cast<uint64_t>(segments) * info.tcpi_snd_mss : 0;
    return tcpSendQueue{onTheWay + static_cast<uint64_t>(unsent), info.tcpi_snd_mss};
}

}  // namespace tallwyn::platform
