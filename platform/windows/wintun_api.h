#pragma once

// The Wintun driver library's functions, declared from its documented API (wintun.dll
// exports them under these names; all use the Windows calling convention).

#include <windows.h>

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/tun.h"

namespace tallwyn::platform::win {

struct wintunAPI {
    using adapterHandle = void*;
    using sessionHandle = void*;

    adapterHandle(WINAPI* createAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                         const GUID* requestedGUID) = nullptr;
    void(WINAPI* closeAdapter)(adapterHandle adapter) = nullptr;
    // Fills the adapter's NET_LUID (a 64-bit value).
    void(WINAPI* getAdapterLUID)(adapterHandle adapter, uint64_t* luid) = nullptr;
    // The ring capacity is a power of two from 128 KiB to 64 MiB.
    sessionHandle(WINAPI* startSession)(adapterHandle adapter, DWORD capacity) = nullptr;
    void(WINAPI* endSession)(sessionHandle session) = nullptr;
    // Signalled when packets wait to be received. Owned by the session.
    HANDLE(WINAPI* getReadWaitEvent)(sessionHandle session) = nullptr;
    // Null with ERROR_NO_MORE_ITEMS when the ring is empty, ERROR_HANDLE_EOF when the
    // adapter is going away.
    BYTE*(WINAPI* receivePacket)(sessionHandle session, DWORD* packetSize) = nullptr;
    void(WINAPI* releaseReceivePacket)(sessionHandle session, const BYTE* packet) = nullptr;
    // Null with ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_HANDLE_EOF when the
    // adapter is going away.
    BYTE*(WINAPI* allocateSendPacket)(sessionHandle session, DWORD packetSize) = nullptr;
    void(WINAPI* sendPacket)(sessionHandle session, const BYTE* packet) = nullptr;
};

// Session ring capacity: the smallest allowed is far more than a radio link can fill.
constexpr DWORD wintunRingCapacity = 0x100000;
constexpr size_t wintunBatchSize = 16;

// Loads the library at `dll` (an absolute path) and looks up every function.
Result<wintunAPI> loadWintun(const std::filesystem::path& dll);

// A device over an already loaded API (the real library, or a test's stand-in).
Result<std::unique_ptr<tunDevice>> createWintunDevice(boost::asio::any_io_executor ex,
                                                      const wintunAPI& api, const std::string& name,
                                                      const std::string& tunnelType, int mtu);

}  // namespace tallwyn::platform::win
