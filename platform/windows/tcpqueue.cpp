#include "platform/tcpqueue.h"

#include <winsock2.h>

namespace tallwyn::platform {

namespace {

// SIO_TCP_INFO and its version 0 answer (Windows 10 1703 and later), declared from the
// documented layout.
constexpr DWORD sioTcpInfo = 0xC0000000u | 0x18000000u | 39u;  // _WSAIORW(IOC_VENDOR, 39)

struct tcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

}  // namespace

std::optional<tcpSendQueue> tcpQueued(boost::asio::ip::tcp::socket& s, uint64_t written) {
    if (!s.is_open()) return std::nullopt;
    DWORD version = 0;
    tcpInfoV0 info{};
    DWORD got = 0;
    if (::WSAIoctl(s.native_handle(), sioTcpInfo, &version, sizeof version, &info, sizeof info,
                   &got, nullptr, nullptr) != 0 ||
        got < sizeof info)
        return std::nullopt;
    // What waits unsent is what was written less what went out. Should the count of bytes
    // sent include resent ones, the estimate comes out low, never high: the writer may then
    // run ahead a little, but it is never held back for good.
    const uint64_t unsent = written > info.BytesOut ? written - info.BytesOut : 0;
    const uint64_t sendable =
        info.SndWnd > info.BytesInFlight ? info.SndWnd - info.BytesInFlight : 0;
    return tcpSendQueue{info.BytesInFlight + unsent, info.Mss,
                        unsent > sendable ? unsent - sendable : 0};
}

}  // namespace tallwyn::platform
