#include "platform/tcpqueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "platform/linux/tcpqueue_kernel.h"

namespace tallwyn::platform {

std::optional<tcpSendQueue> tcpQueued(boost::asio::ip::tcp::socket& s, uint64_t /*written*/) {
    if (!s.is_open()) return std::nullopt;
    const int fd = s.native_handle();
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return std::nullopt;
    tcpKernelInfo info{};
    if (!readTcpKernelInfo(fd, info)) return std::nullopt;
    // Segments on their way, as the system's own congestion control counts them: sent,
    // less those the peer reported received out of order or that were given up as lost,
    // plus their resends.
    const int64_t segments = int64_t{info.unacked} - info.sacked - info.lost + info.retrans;
    const uint64_t onTheWay = segments > 0 ? static_cast<uint64_t>(segments) * info.sndMss : 0;
    // What the peer's window leaves for the unsent bytes, beyond the bytes sent and not yet
    // acknowledged.
    const uint64_t sent = info.bytesSent - info.bytesRetrans;
    const uint64_t inFlight = sent > info.bytesAcked ? sent - info.bytesAcked : 0;
    const uint64_t sendable = info.sndWnd > inFlight ? info.sndWnd - inFlight : 0;
    const uint64_t pending = static_cast<uint64_t>(unsent);
    return tcpSendQueue{onTheWay + pending, info.sndMss,
                        pending > sendable ? pending - sendable : 0};
}

}  // namespace tallwyn::platform
