#pragma once

// The network bridge: joining the LoRa network through a board's serial port, the
// virtual adapter and the pacer, the tasks that move packets between them, leaving in a
// fixed order, and the link's status.
//
// Threading: every member of netLink and netBridge is used on the network thread (the
// executor of the server's io_context) only. Blocking platform calls (opening and closing
// the port, creating and configuring the adapter) go through netOps::blocking, which runs
// them on the worker pool and resumes here. The pacer and the TUN device are the only
// pieces with edges to other threads, and they guard those themselves.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "lora/improv.h"
#include "lora/netstart.h"
#include "lora/outbound.h"
#include "lora/pacer.h"
#include "lora/slip.h"
#include "pageserver/catalogue.h"
#include "pageserver/netstatus.h"
#include "pageserver/server.h"
#include "platform/tun.h"
#include "sharing/netshare.h"

namespace tallwyn {

inline constexpr const char* netAdapterName = "Tallwyn-LoRa";
inline constexpr const char* netTunnelType = "Tallwyn";
inline constexpr int netAdapterMTU = 576;
inline constexpr unsigned netBaud = 115200;
inline constexpr const char* msgNeedsAdmin = "joining the LoRa network needs administrator rights";
inline constexpr const char* msgNoBoard = "no Tallwyn board found: plug one in over USB";
inline constexpr const char* msgJoinFirst = "join the LoRa network first";

// What internet sharing does for a joined bridge. Until sharing is built in, the bridge
// runs with noSharing: nothing is shared or used and the switches report that.
class netSharing {
  public:
    virtual ~netSharing() = default;
    virtual boost::asio::awaitable<Status> setShare(bool on) = 0;
    virtual boost::asio::awaitable<Status> setUse(bool on) = 0;
    // The userspace gateway is running.
    virtual bool sharing() const = 0;
    virtual uint64_t shareFlows() const = 0;
    virtual bool usingGateway() const = 0;
    virtual bool useRoute() const = 0;
    // The gateway that takes this PC's internet-bound packets (route mode only).
    virtual std::optional<ip4> gatewayForClient() const = 0;
    virtual bool ownInternet() = 0;
    // A peer's packet bound for the internet, while sharing.
    virtual void inject(bytes pkt) = 0;
};

class noSharing : public netSharing {
  public:
    boost::asio::awaitable<Status> setShare(bool on) override;
    boost::asio::awaitable<Status> setUse(bool on) override;
    bool sharing() const override { return false; }
    uint64_t shareFlows() const override { return 0; }
    bool usingGateway() const override { return false; }
    bool useRoute() const override { return false; }
    std::optional<ip4> gatewayForClient() const override { return std::nullopt; }
    bool ownInternet() override { return false; }
    void inject(bytes) override {}
};

class netBridge;

using blockingFn = std::function<boost::asio::awaitable<void>(const std::function<void()>&)>;

// The outside operations of a join. realNetOps fills in the platform's; tests pass
// doubles.
struct netOps {
    std::function<bool()> isElevated;
    std::function<Result<std::vector<portInfo>>()> listPorts;
    // Opens the port at 115200 8N1 with DTR and RTS off (blocking).
    std::function<boost::system::error_code(boost::asio::serial_port&, const std::string&)>
        openPort;
    // Clears DTR/RTS and throws away waiting input; failures are ignored (blocking).
    std::function<void(boost::asio::serial_port&)> preparePort;
    std::function<boost::asio::awaitable<Result<netStartInfo>>(boost::asio::serial_port&)>
        handshake;
    // Puts the adapter's driver in place, where the system needs one (blocking).
    std::function<Status()> ensureDriver;
    std::function<Result<std::unique_ptr<platform::tunDevice>>(boost::asio::any_io_executor)>
        createTun;
    // Gives the adapter its address (blocking).
    std::function<Status(const std::string& name, const ip4& ip)> configureAdapter;
    // Runs a blocking call off the network thread and resumes on it.
    blockingFn blocking;
    // Starts a long-running task; `what` names it in the log line of a failure.
    std::function<void(std::string what, boost::asio::awaitable<void>)> spawn;
    // Builds the sharing of a freshly joined bridge.
    std::function<std::unique_ptr<netSharing>(netBridge&)> makeSharing;
    // The clock of durations (silence, the drop log's throttle).
    std::function<std::chrono::steady_clock::time_point()> now;
    std::chrono::nanoseconds keepaliveTick{std::chrono::seconds(5)};
};

// Counts the running pump tasks; wait() returns once none is left.
class waitGroup {
  public:
    explicit waitGroup(boost::asio::any_io_executor ex);
    void add(int n) { count_ += n; }
    void done();
    boost::asio::awaitable<void> wait();

  private:
    int count_ = 0;
    boost::asio::steady_timer zero_;
};

class netLink;

// Everything of one joined network.
class netBridge : public std::enable_shared_from_this<netBridge> {
  public:
    struct netCounters {
        std::atomic<uint64_t> tx{0};
        std::atomic<uint64_t> rx{0};
        std::atomic<uint64_t> drop{0};
    };

    netBridge(netLink& link, std::string portName);
    ~netBridge();

    netLink& link;
    portOwner owner;
    const std::string portName;
    std::unique_ptr<boost::asio::serial_port> port;
    std::unique_ptr<platform::tunDevice> dev;
    std::string devName;
    netStartInfo info;
    netCounters c;
    std::unique_ptr<netSharing> share;
    gwSeen seenGW;
    std::atomic<int64_t> lastAck{0};  // steady-clock nanoseconds
    std::atomic<uint64_t> rejoins{0};
    std::shared_ptr<pacer> pace;
    bool stopped = false;
    waitGroup wg;

    // One whole frame per write; frames never interleave.
    boost::asio::awaitable<Status> writeSerial(const bytes& b);
    void fail(const std::string& reason);
    boost::asio::awaitable<void> stop(const std::string& reason);
    boost::asio::awaitable<void> closeResources();

    boost::asio::awaitable<void> tunToSerial();
    boost::asio::awaitable<void> serialToTun();
    boost::asio::awaitable<void> keepalive();

    ::tallwyn::netStatus status();
    int64_t nowNs() const;

  private:
    bool stopOnce_ = false;
    bool portClosed_ = false;
    // The single write slot: a writer holds it from the start to the end of its write.
    boost::asio::experimental::channel<void(boost::system::error_code)> wslot_;
    boost::asio::steady_timer tick_;
    std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
};

// The server's network slot: at most one bridge, the last error, and the join's
// exclusive turn (held for the whole of a join, handshake and adapter set-up included).
class netLink : public netStatusSource {
  public:
    netLink(server& srv, netOps ops);
    ~netLink() override;

    server& srv;
    netOps ops;

    boost::asio::awaitable<Result<std::string>> pickNetPort();
    boost::asio::awaitable<Status> netJoin(std::string portName);
    boost::asio::awaitable<void> netLeave(std::string reason);
    ::tallwyn::netStatus netStatus();
    // Records a failure to find a board as the network's error.
    void setLastErr(const std::string& text);

    ::tallwyn::netStatus status() override { return netStatus(); }
    std::string lastErr() override;

    boost::asio::awaitable<Status> netSetShare(bool on);
    boost::asio::awaitable<Status> netSetUse(bool on);

    std::shared_ptr<netBridge> current() const;

  private:
    friend class netBridge;
    boost::asio::awaitable<Status> netJoinLocked(const std::string& portName);
    // Leaves only while `b` is still the joined bridge: a failure reported by a bridge
    // that is already gone must not end its successor.
    boost::asio::awaitable<void> leaveBridge(std::shared_ptr<netBridge> b, std::string reason);
    boost::asio::awaitable<void> takeTurn();
    void giveTurn();

    // Written on the network thread; the tray reads the status from its own thread.
    mutable std::mutex mu_;  // guards bridge_ and lastErr_, held only to copy them
    std::shared_ptr<netBridge> bridge_;
    std::string lastErr_;
    boost::asio::experimental::channel<void(boost::system::error_code)> turn_;
};

// The platform's operations, running blocking calls on `pool`.
netOps realNetOps(boost::asio::io_context& io, boost::asio::thread_pool& pool);
netOps realNetOps(boost::asio::io_context& io, blockingFn blocking);

}  // namespace tallwyn
