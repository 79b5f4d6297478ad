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
};

class sharedProxy {
  public:
    virtual ~sharedProxy() = default;
    virtual std::string addr() const = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

// How the PC's commands are spoken: Windows names netsh and route, Linux ip and resolvectl.
enum class commandDialect { windowsTools, linuxTools };

struct shareOps {
    std::function<boost::asio::awaitable<Result<std::shared_ptr<sharedGateway>>>()> newGateway;
    std::function<boost::asio::awaitable<Result<std::shared_ptr<sharedProxy>>>(std::string addr)>
        newProxy;
    // Runs a console program off the network thread.
    std::function<boost::asio::awaitable<platform::hiddenResult>(std::string name,
                                                                 std::vector<std::string> args)>
        run;
    std::function<boost::asio::awaitable<Status>(std::string addr)> setSystemProxy;
    std::function<boost::asio::awaitable<void>()> restoreSystemProxy;
    // The adapter's name as the adapter reports it now.
    std::function<Result<std::string>()> adapterName;
    // The last gateway heard, when it still counts as heard.
    std::function<std::optional<ipv4Addr>()> lastGateway;
    commandDialect dialect = commandDialect::windowsTools;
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
    boost::asio::awaitable<Status> routeOn(const std::string& name, const std::string& gwip);
    boost::asio::awaitable<void> routeOff(const std::string& name, const std::string& gwip);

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

    // `probe` runs the system's route listing and gives its output, or an error.
    ownInternetCheck(std::function<boost::asio::awaitable<Result<std::string>>()> probe,
                     commandDialect dialect, ipv4Addr ownLoRaIP, std::string adapterName);

    boost::asio::awaitable<bool> check();
    // The last answer without asking the system.
    bool cached() const { return cache_; }

    std::function<clock::time_point()> now = [] { return clock::now(); };

  private:
    std::function<boost::asio::awaitable<Result<std::string>>()> probe_;
    commandDialect dialect_;
    ipv4Addr ip_;
    std::string adapter_;
    std::optional<clock::time_point> at_;
    bool cache_ = false;
    bool running_ = false;
};

// `route print -4 0.0.0.0` output: a 5-field default route of the active table whose
// interface address is not `loraIP`.
bool windowsHasOwnDefaultRoute(const std::string& output, const std::string& loraIP);
// `ip -4 route show default` output: a default route through a device other than `adapter`.
bool linuxHasOwnDefaultRoute(const std::string& output, const std::string& adapter);

// The argument lists of route mode, as the system's tools take them.
std::vector<std::vector<std::string>> routeOnCommands(commandDialect d, const std::string& name,
                                                      const std::string& gwip);
std::vector<std::vector<std::string>> routeOffCommands(commandDialect d, const std::string& name,
                                                       const std::string& gwip);

}  // namespace tallwyn
