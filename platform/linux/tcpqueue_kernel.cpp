/*
 * Copies the send-queue figures out of the kernel's TCP_INFO for one socket, kept apart from code
 * that sees the C library's tcp_info.
 */
#include "platform/linux/tcpqueue_kernel.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tallwyn::platform {

bool readTcpKernelInfo(int fd, tcpKernelInfo& out) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // A shorter reply leaves later fields unfilled, so the figures count as unavailable instead.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info)
        return false;
    out = {info.tcpi_unacked,       info.tcpi_sacked,      info.tcpi_lost,
           info.tcpi_retrans,       info.tcpi_snd_mss,     info.tcpi_bytes_sent,
           info.tcpi_bytes_retrans, info.tcpi_bytes_acked, info.tcpi_snd_wnd};
    return true;
}

}  // namespace tallwyn::platform
