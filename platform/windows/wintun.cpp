/*
 * Loads the Wintun library's functions into a wintunAPI table and drives a TUN adapter through it.
 * createWintunDevice creates the adapter, starts a session and duplicates its read event, then
 * wraps all three in wintunDevice. Reads drain up to one batch from the receive ring and otherwise
 * wait on the event through asio. Writes copy each packet into a ring slot and send it. Every call
 * into the session is counted by sessionUse, so close can end the session once the count reaches
 * zero. createTun loads the library from beside the executable once per process.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
// clang-format off
#include <windows.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/exepath.h"
#include "platform/windows/wintun_api.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace asio = boost::asio;

namespace win {

namespace {

// Casts through void* to the function pointer type F; a missing export leaves fn null and returns
// false.
template <class F>
bool lookUp(HMODULE dll, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    return fn != nullptr;
}

class wintunDevice : public tunDevice {
  public:
    // readEvent_ takes the duplicated event, and the device closes it when it is destroyed.
    wintunDevice(asio::any_io_executor ex, const wintunAPI& api, wintunAPI::adapterHandle adapter,
                 wintunAPI::sessionHandle session, HANDLE readEvent)
        : api_(api), adapter_(adapter), session_(session), readEvent_(ex, readEvent) {}

    ~wintunDevice() override { close(); }

    Result<std::string> name() override {
        uint64_t luidValue = 0;
        sessionUse use(*this);
        // The guard keeps the adapter open while its LUID is read.
        if (!use) return fail("the adapter is closed");
        api_.getAdapterLUID(adapter_, &luidValue);
        NET_LUID luid;
        luid.Value = luidValue;
        wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1];
        DWORD rc = ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias));
        if (rc != NO_ERROR) return failWith(rc);
        return narrow(alias);
    }

    size_t batchSize() const override { return wintunBatchSize; }

    // Returns as soon as at least one packet is gathered, at most wintunBatchSize of them. Each
    // packet is copied and its ring slot released at once.
    asio::awaitable<Status> readBatch(std::vector<std::vector<uint8_t>>& packets) override {
        packets.clear();
        for (;;) {
            DWORD err = ERROR_SUCCESS;
            {
                sessionUse use(*this);
                if (!use) co_return fail("the adapter is closed");
                while (packets.size() < wintunBatchSize) {
                    DWORD size = 0;
                    BYTE* p = api_.receivePacket(session_, &size);
                    if (!p) {
                        err = GetLastError();
                        break;
                    }
                    packets.emplace_back(p, p + size);
                    api_.releaseReceivePacket(session_, p);
                }
            }
            // Any error other than an empty ring is returned even when packets were gathered
            // first; those stay in packets.
            if (err != ERROR_SUCCESS && err != ERROR_NO_MORE_ITEMS) co_return failWith(err);
            if (!packets.empty()) co_return Status{};
            // The event is set whenever the ring has packets; it is checked again above,
            // so a packet that lands between the empty receive and the wait is not lost.
            auto [ec] = co_await readEvent_.async_wait(asio::as_tuple(asio::use_awaitable));
            // close sets the event to wake this wait, so closed_ is checked before the error code.
            if (closed_) co_return fail("the adapter is closed");
            if (ec) co_return fail(ec.message());
        }
    }

    // Packets are handled in order. A full ring drops that packet and the batch still succeeds;
    // any other error stops there, and the packets before it have already been sent.
    Status writeBatch(const std::vector<std::span<const uint8_t>>& packets) override {
        sessionUse use(*this);
        if (!use) return fail("the adapter is closed");
        for (const auto& pkt : packets) {
            BYTE* p = api_.allocateSendPacket(session_, static_cast<DWORD>(pkt.size()));
            if (!p) {
                DWORD err = GetLastError();
                if (err == ERROR_BUFFER_OVERFLOW)
                    continue;  // ring full: dropped like on a busy link
                return failWith(err);
            }
            std::copy(pkt.begin(), pkt.end(), p);
            api_.sendPacket(session_, p);
        }
        return {};
    }

    // May be called from any thread, also while another is receiving or sending: the
    // session ends only after every call inside it has left.
    void close() override {
        // exchange lets only the first caller go on; later calls return at once, even before the
        // first one finishes.
        if (closed_.exchange(true)) return;
        // Ends a pending wait; the waiting read then sees closed_. The handle itself is
        // closed with the device, on the thread that owns it.
        SetEvent(readEvent_.native_handle());
        // Waits until every sessionUse has left; each destructor that brings the count to zero
        // wakes this wait.
        for (int n = inSession_.load(); n != 0; n = inSession_.load()) inSession_.wait(n);
        api_.endSession(session_);
        api_.closeAdapter(adapter_);
    }

  private:
    // Marks one call inside the session; false when the device is already closed.
    class sessionUse {
      public:
        // The count is raised before closed_ is read: with the reverse order, close could see zero
        // between the check and the raise and end the session under this call.
        explicit sessionUse(wintunDevice& d) : d_(d) {
            ++d_.inSession_;
            entered_ = !d_.closed_;
        }
        ~sessionUse() {
            if (--d_.inSession_ == 0) d_.inSession_.notify_all();
        }
        explicit operator bool() const { return entered_; }

      private:
        wintunDevice& d_;
        bool entered_ = false;
    };

    wintunAPI api_;
    wintunAPI::adapterHandle adapter_;
    wintunAPI::sessionHandle session_;
    asio::windows::object_handle readEvent_;
    std::atomic<bool> closed_{false};
    std::atomic<int> inSession_{0};
};

}  // namespace

Result<wintunAPI> loadWintun(const std::filesystem::path& dll) {
    // Dependencies are searched only in the library's own folder and in System32.
    HMODULE mod = LoadLibraryExW(dll.wstring().c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!mod)
        return fail("cannot load " + narrow(dll.wstring()) + ": " + errorText(GetLastError()));
    wintunAPI api;
    // The && chain stops at the first missing export, so GetLastError still describes that lookup.
    bool ok = lookUp(mod, "WintunCreateAdapter", api.createAdapter) &&
              lookUp(mod, "WintunCloseAdapter", api.closeAdapter) &&
              lookUp(mod, "WintunGetAdapterLUID", api.getAdapterLUID) &&
              lookUp(mod, "WintunStartSession", api.startSession) &&
              lookUp(mod, "WintunEndSession", api.endSession) &&
              lookUp(mod, "WintunGetReadWaitEvent", api.getReadWaitEvent) &&
              lookUp(mod, "WintunReceivePacket", api.receivePacket) &&
              lookUp(mod, "WintunReleaseReceivePacket", api.releaseReceivePacket) &&
              lookUp(mod, "WintunAllocateSendPacket", api.allocateSendPacket) &&
              lookUp(mod, "WintunSendPacket", api.sendPacket);
    if (!ok) {
        DWORD err = GetLastError();
        FreeLibrary(mod);
        return fail("cannot load " + narrow(dll.wstring()) + ": " + errorText(err));
    }
    // On success the module is never freed, because the function pointers in api point into it.
    return api;
}

// The unnamed int is the MTU, which is not used; no GUID is passed when creating the adapter.
Result<std::unique_ptr<tunDevice>> createWintunDevice(asio::any_io_executor ex,
                                                      const wintunAPI& api, const std::string& name,
                                                      const std::string& tunnelType, int) {
    std::wstring wname = widen(name), wtype = widen(tunnelType);
    auto adapter = api.createAdapter(wname.c_str(), wtype.c_str(), nullptr);
    if (!adapter) return failLast();
    auto session = api.startSession(adapter, wintunRingCapacity);
    if (!session) {
        DWORD err = GetLastError();
        // Failures undo the earlier steps in reverse order.
        api.closeAdapter(adapter);
        return failWith(err);
    }
    // The session owns its event; the device waits on a duplicate of its own.
    HANDLE event = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), api.getReadWaitEvent(session), GetCurrentProcess(),
                         &event, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        DWORD err = GetLastError();
        api.endSession(session);
        api.closeAdapter(adapter);
        return failWith(err);
    }
    return std::unique_ptr<tunDevice>(new wintunDevice(ex, api, adapter, session, event));
}

}  // namespace win

// A failed load leaves api empty, so the next call tries again; the table is copied into each
// device.
Result<std::unique_ptr<tunDevice>> createTun(asio::any_io_executor ex, const std::string& name,
                                             const std::string& tunnelType, int mtu) {
    // The library is loaded once and stays for the life of the process.
    static std::mutex mu;
    static std::optional<win::wintunAPI> api;
    {
        std::lock_guard lock(mu);
        if (!api) {
            auto exe = executablePath();
            if (!exe) return std::unexpected(exe.error());
            auto loaded = win::loadWintun(exe->parent_path() / L"wintun.dll");
            if (!loaded) return std::unexpected(loaded.error());
            api = *loaded;
        }
    }
    return win::createWintunDevice(ex, *api, name, tunnelType, mtu);
}

}  // namespace tallwyn::platform
