#pragma once

#include <cstdint>

namespace tallwyn::platform {

// The figures of a socket's tcp_info that the send-queue reading uses. Read apart from the
// rest because the kernel's tcp_info is longer than the C library's, and the two cannot
// share a translation unit.
struct tcpKernelInfo {
    uint32_t unacked, sacked, lost, retrans;  // segments
    uint32_t sndMss;
    uint64_t bytesSent, bytesRetrans, bytesAcked;
    uint32_t sndWnd;  // the peer's advertised window, in bytes
};

// False when the system cannot tell.
bool readTcpKernelInfo(int fd, tcpKernelInfo& out);

}  // namespace tallwyn::platform
