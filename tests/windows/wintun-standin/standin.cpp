// A stand-in for the Wintun driver library, for tests under Wine only (never shipped).
// It exports the functions our loader uses, with the documented behaviour the loader
// relies on, and carries the adapter's packets over loopback UDP instead of a driver:
//   - a packet the program sends (allocate, then send) leaves as one datagram to
//     127.0.0.1:TALLWYN_WINTUN_PEER_PORT;
//   - a datagram that arrives on 127.0.0.1:TALLWYN_WINTUN_LISTEN_PORT is queued as a
//     received packet, and the session's read-wait event is set.
// The adapter's LUID is that of the interface of the same name when Wine has one, else
// that of its loopback interface, so that the name look-up of the caller succeeds.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct adapter {
    std::wstring name;
    uint64_t luid = 0;
};

struct session {
    adapter* owner = nullptr;
    SOCKET sock = INVALID_SOCKET;
    sockaddr_in peer{};
    HANDLE readEvent = nullptr;
    std::mutex mu;
    std::deque<std::vector<BYTE>> received;  // guarded by mu
    std::thread receiver;
};

std::mutex adaptersMu;
std::vector<adapter*> adapters;  // guarded by adaptersMu

uint16_t portFromEnv(const char* var) {
    const char* v = std::getenv(var);
    return v ? static_cast<uint16_t>(std::atoi(v)) : 0;
}

uint64_t luidFor(const std::wstring& name) {
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(name.c_str(), &luid) == NO_ERROR) return luid.Value;
    MIB_IF_TABLE2* table = nullptr;
    uint64_t found = 0;
    if (GetIfTable2(&table) == NO_ERROR) {
        for (ULONG i = 0; i < table->NumEntries && !found; ++i)
            if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK)
                found = table->Table[i].InterfaceLuid.Value;
        if (!found && table->NumEntries > 0) found = table->Table[0].InterfaceLuid.Value;
        FreeMibTable(table);
    }
    return found;
}

void receive(session* s) {
    std::vector<BYTE> buf(65536);
    for (;;) {
        int n = recv(s->sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
        if (n < 0) {
            if (WSAGetLastError() == WSAECONNRESET) continue;  // an earlier send found no peer
            return;                                            // the socket was closed
        }
        std::lock_guard lock(s->mu);
        s->received.emplace_back(buf.begin(), buf.begin() + n);
        SetEvent(s->readEvent);
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI
    WintunCreateAdapter(const wchar_t* name, const wchar_t*, const GUID*) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* a = new adapter{name, luidFor(name)};
    std::lock_guard lock(adaptersMu);
    adapters.push_back(a);
    return a;
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
    std::lock_guard lock(adaptersMu);
    for (auto* a : adapters)
        if (name && a->name == name) return a;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* handle) {
    auto* a = static_cast<adapter*>(handle);
    if (!a) return;
    {
        std::lock_guard lock(adaptersMu);
        std::erase(adapters, a);
    }
    delete a;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* handle, uint64_t* luid) {
    *luid = static_cast<adapter*>(handle)->luid;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
    // The documented range: a power of two from 128 KiB to 64 MiB.
    if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return nullptr;
    auto s = std::make_unique<session>();
    s->owner = static_cast<adapter*>(handle);
    s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(portFromEnv("TALLWYN_WINTUN_LISTEN_PORT"));
    if (s->sock == INVALID_SOCKET ||
        bind(s->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        DWORD err = WSAGetLastError();
        if (s->sock != INVALID_SOCKET) closesocket(s->sock);
        WSACleanup();
        SetLastError(err);
        return nullptr;
    }
    s->peer.sin_family = AF_INET;
    s->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->peer.sin_port = htons(portFromEnv("TALLWYN_WINTUN_PEER_PORT"));
    s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s->receiver = std::thread(receive, s.get());
    return s.release();
}

__declspec(dllexport) void WINAPI WintunEndSession(void* handle) {
    auto* s = static_cast<session*>(handle);
    closesocket(s->sock);  // ends the receiver's wait
    s->receiver.join();
    CloseHandle(s->readEvent);
    WSACleanup();
    delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
    return static_cast<session*>(handle)->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
    auto* s = static_cast<session*>(handle);
    std::lock_guard lock(s->mu);
    if (s->received.empty()) {
        // Reset under the lock: a datagram queued after this sets the event again.
        ResetEvent(s->readEvent);
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    auto& p = s->received.front();
    auto* out = new BYTE[p.size() ? p.size() : 1];
    std::copy(p.begin(), p.end(), out);
    *size = static_cast<DWORD>(p.size());
    s->received.pop_front();
    return out;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
    delete[] packet;
}

// A send buffer carries its size in front of the bytes the caller fills.
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
    if (size > 0xFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* raw = new BYTE[sizeof(DWORD) + size];
    std::memcpy(raw, &size, sizeof size);
    return raw + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
    auto* s = static_cast<session*>(handle);
    const BYTE* raw = packet - sizeof(DWORD);
    DWORD size;
    std::memcpy(&size, raw, sizeof size);
    sendto(s->sock, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0,
           reinterpret_cast<const sockaddr*>(&s->peer), sizeof s->peer);
    delete[] raw;
}

}  // extern "C"
