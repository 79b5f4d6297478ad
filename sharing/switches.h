#pragma once

// The two internet switches of a joined network: sharing this PC's internet as a gateway,
// and using another gateway's internet (by system proxy or by default route). Both live
// on the network thread; a switch in progress makes the next one wait its turn, so
// sharing and using never change at the same time.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/runhidden.h"

namespace tallwyn {

using ipv4Addr = std::array<uint8_t, 4>;

inline constexpr uint16_t gwProxyPort = 3128;
inline constexpr const char* shareFirewallRule = "Tallwyn LoRa gateway proxy";

// The running pieces of a sharing period, seen from the switch.
class sharedGateway {
  public:
    virtual ~sharedGateway() = default;
    // Stops every flow and returns when all have ended (logs its closing line).
    virtual boost::asio::awaitable<void> close() = 0;
    // Flows started since sharing began, TCP plus UDP.
    virtual uint64_t flowsStarted() const = 0;
    // A peer's packet bound for the internet.
    virtual void inject(std::vector<uint8_t> pkt) = 0;
};

class sharedProxy {
  public:
    virtual ~sharedProxy() = default;
    virtual std::string addr() const = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

struct shareOps {
    std::function<boost::asio::awaitable<Result<std::shared_ptr<sharedGateway>>>()> newGateway;
    std::function<boost::asio::awaitable<Result<std::shared_ptr<sharedProxy>>>(std::string addr)>
        newProxy;
    // Runs a console program off the network thread.
    std::function<boost::asio::awaitable<platform::hiddenResult>(std::string name,
                                                                 std::vector<std::string> args)>
        run;
    // Route mode: the default route and name servers through the adapter, and their removal
    // (failures of the removal are ignored).
    std::function<boost::asio::awaitable<Status>(std::string name, std::string gwip)> routeOn;
    std::function<boost::asio::awaitable<void>(std::string name, std::string gwip)> routeOff;
    std::function<boost::asio::awaitable<Status>(std::string addr)> setSystemProxy;
    std::function<boost::asio::awaitable<void>()> restoreSystemProxy;
    // The adapter's name as the adapter reports it now.
    std::function<Result<std::string>()> adapterName;
    // The last gateway heard, when it still counts as heard.
    std::function<std::optional<ipv4Addr>()> lastGateway;
    // Windows keeps peers out of the proxy's port unless a firewall rule lets them in.
    bool firewallRule = false;
};

class shareSwitch {
  public:
    // `ip` is this PC's LoRa address and `proto` the network protocol the board reported;
    // `useRoute` chooses route mode over proxy mode for the whole process.
    shareSwitch(boost::asio::any_io_executor ex, shareOps ops, ipv4Addr ip, std::string proto,
                bool useRoute);

    boost::asio::awaitable<Status> setShare(bool on);
    boost::asio::awaitable<Status> setUse(bool on);

    bool sharing() const { return gw_ != nullptr; }
    // Hands a peer's internet-bound packet to the running gateway; dropped when none runs.
    void inject(std::vector<uint8_t> pkt) {
        if (gw_) gw_->inject(std::move(pkt));
    }
    uint64_t shareFlows() const { return gw_ ? gw_->flowsStarted() : 0; }
    bool using_() const { return useGW_; }
    bool useRouteMode() const { return useRoute_; }
    // The gateway that receives this PC's internet-bound packets: only while using one
    // by default route.
    std::optional<ipv4Addr> gatewayForClient() const;

  private:
    class turn;
    boost::asio::awaitable<Status> shareOn();
    boost::asio::awaitable<void> shareOff();
    boost::asio::awaitable<Status> useOn(const std::string& name);
    boost::asio::awaitable<void> useOff(const std::string& name);

    shareOps ops_;
    const ipv4Addr ip_;
    const std::string proto_;
    const bool netUseRoute_;

    // One switch at a time: a switch holds the single slot for its whole length.
    boost::asio::experimental::channel<void(boost::system::error_code)> turns_;

    std::shared_ptr<sharedGateway> gw_;
    std::shared_ptr<sharedProxy> proxy_;
    bool useGW_ = false;
    ipv4Addr usingIP_{};
    bool useRoute_ = false;
};

// Whether this PC reaches the internet by a way of its own (not through the LoRa adapter),
// asked of the system at most once in 30 s; a failed probe keeps the last answer.
class ownInternetCheck {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds keepFor{30};

    // `probe` asks the system; nothing when the listing failed.
    explicit ownInternetCheck(std::function<boost::asio::awaitable<std::optional<bool>>()> probe)
        : probe_(std::move(probe)) {}

    boost::asio::awaitable<bool> check();
    // The last answer without asking the system.
    bool cached() const { return cache_; }
    // Whether check() would ask the system now.
    bool due() const { return !running_ && (!at_ || now() - *at_ >= keepFor); }

    std::function<clock::time_point()> now = [] { return clock::now(); };

  private:
    std::function<boost::asio::awaitable<std::optional<bool>>()> probe_;
    std::optional<clock::time_point> at_;
    bool cache_ = false;
    bool running_ = false;
};

}  // namespace tallwyn
