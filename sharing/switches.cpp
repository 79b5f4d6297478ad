/*
 * Runs the two internet switches of a joined network and a cached check for this PC's own
 * internet. A one-slot channel serves as a lock: a turn sends into it, waits while another switch
 * holds the slot, and receives on destruction to free it. setShare and setUse each take a turn,
 * return early when already in the asked state, and then call their on or off helper. The helpers
 * exclude each other: sharing is refused while using, and using while sharing. ownInternetCheck
 * runs a caller-given probe at most once per 30 s and keeps the last good answer.
 */
#include "sharing/switches.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"
#include "lora/slip.h"

namespace tallwyn {

namespace asio = boost::asio;

// Holds the switch slot from construction to destruction, on every way out.
class shareSwitch::turn {
  public:
    explicit turn(shareSwitch& s) : s_(s) {}
    // The send blocks while another turn fills the single slot; on error held_ stays false and the
    // destructor frees nothing.
    asio::awaitable<void> take() {
        boost::system::error_code ec;
        co_await s_.turns_.async_send(boost::system::error_code{},
                                      asio::redirect_error(asio::use_awaitable, ec));
        held_ = !ec;
    }
    ~turn() {
        // Emptying the slot lets the next waiting send finish.
        if (held_) s_.turns_.try_receive([](boost::system::error_code) {});
    }

  private:
    shareSwitch& s_;
    bool held_ = false;
};

shareSwitch::shareSwitch(asio::any_io_executor ex, shareOps ops, ipv4Addr ip, std::string proto,
                         bool useRoute)
    : ops_(std::move(ops)),
      ip_(ip),
      proto_(std::move(proto)),
      netUseRoute_(useRoute),
      turns_(ex, 1) {}

// Only route mode makes this PC send to the gateway itself; proxy mode returns nothing.
std::optional<ipv4Addr> shareSwitch::gatewayForClient() const {
    if (useGW_ && useRoute_) return usingIP_;
    return std::nullopt;
}

asio::awaitable<Status> shareSwitch::setShare(bool on) {
    turn t(*this);
    co_await t.take();
    // A non-null gw_ means sharing, so a repeated request is a no-op.
    if (on == (gw_ != nullptr)) co_return Status{};
    if (!on) {
        co_await shareOff();
        co_return Status{};
    }
    Status st = co_await shareOn();
    co_return st;
}

asio::awaitable<Status> shareSwitch::shareOn() {
    if (useGW_) co_return fail("this PC uses another gateway's internet; stop that first");
    // Only board protocol "2" can share.
    if (proto_ != "2")
        co_return fail("the board's firmware is too old for internet sharing: update it");

    auto gw = co_await ops_.newGateway();
    if (!gw) co_return std::unexpected(gw.error());

    const std::string proxyAddr = ipString(ip_) + ":" + std::to_string(gwProxyPort);
    auto proxy = co_await ops_.newProxy(proxyAddr);
    if (!proxy) {
        // The gateway is closed before failing, so a failed start leaves nothing running.
        co_await (*gw)->close();
        co_return fail("cannot start the gateway proxy: " + proxy.error().msg);
    }

    // Windows keeps peers out of the proxy port unless a rule lets the LoRa network in.
    // The rule is made once and left in place for later periods of sharing.
    if (ops_.firewallRule) {
        const std::string ruleName = std::string("name=") + shareFirewallRule;
        std::vector<std::string> showArgs{"advfirewall", "firewall", "show", "rule", ruleName};
        auto show = co_await ops_.run("netsh", showArgs);
        // A failing "show" is taken as the rule being absent; a failing "add" is only logged and
        // sharing goes on.
        if (!show.status) {
            std::vector<std::string> addArgs{"advfirewall",
                                             "firewall",
                                             "add",
                                             "rule",
                                             ruleName,
                                             "dir=in",
                                             "action=allow",
                                             "protocol=TCP",
                                             "localport=" + std::to_string(gwProxyPort),
                                             "remoteip=10.73.0.0/16"};
            auto add = co_await ops_.run("netsh", addArgs);
            if (!add.status)
                logLine("firewall rule: " + add.status.error().msg + ": " + trimSpace(add.output));
        }
    }

    // Members are set only after every step succeeded, so sharing() stays false after a failure.
    gw_ = std::move(*gw);
    proxy_ = std::move(*proxy);
    logLine("LoRa network: sharing this PC's internet as gateway " + ipString(ip_) + " (proxy " +
            proxy_->addr() + ")");
    co_return Status{};
}

asio::awaitable<void> shareSwitch::shareOff() {
    // Cleared only after each has closed, so nothing is injected into a closing gateway
    // and no beacon leaves for a gateway that is going away.
    if (proxy_) {
        co_await proxy_->close();
        proxy_.reset();
    }
    // gw_ is non-null here because setShare calls this only while sharing.
    co_await gw_->close();
    gw_.reset();
    logLine("LoRa network: stopped sharing internet");
}

asio::awaitable<Status> shareSwitch::setUse(bool on) {
    turn t(*this);
    co_await t.take();
    if (on == useGW_) co_return Status{};
    // The name is read fresh on each switch, as the adapter reports it now.
    auto name = ops_.adapterName();
    if (!name) co_return std::unexpected(name.error());
    if (!on) {
        co_await useOff(*name);
        co_return Status{};
    }
    Status st = co_await useOn(*name);
    co_return st;
}

asio::awaitable<Status> shareSwitch::useOn(const std::string& name) {
    if (gw_) co_return fail("this PC is sharing its own internet");
    if (proto_ != "2")
        co_return fail("the board's firmware is too old for shared internet: update it");
    auto seen = ops_.lastGateway();
    if (!seen) co_return fail("no gateway heard on the LoRa network");
    const std::string gwip = ipString(*seen);

    // netUseRoute_ is fixed for the process; useRoute_ records which mode this period took, so
    // useOff undoes that same mode.
    if (netUseRoute_) {
        Status st = co_await ops_.routeOn(name, gwip);
        if (!st) co_return st;
        usingIP_ = *seen;
        useGW_ = true;
        useRoute_ = true;
        logLine("LoRa network: using shared internet via " + gwip + " (default route)");
        co_return Status{};
    }

    const std::string addr = gwip + ":" + std::to_string(gwProxyPort);
    Status st = co_await ops_.setSystemProxy(addr);
    if (!st) co_return st;
    usingIP_ = *seen;
    useGW_ = true;
    useRoute_ = false;
    logLine("LoRa network: using shared internet via " + gwip + " (system proxy " + addr + ")");
    co_return Status{};
}

asio::awaitable<void> shareSwitch::useOff(const std::string& name) {
    // Cleared before awaiting the undo; undo failures are not reported.
    useGW_ = false;
    const std::string gwip = ipString(usingIP_);
    if (useRoute_) {
        co_await ops_.routeOff(name, gwip);
    } else {
        co_await ops_.restoreSystemProxy();
    }
    logLine("LoRa network: stopped using shared internet via " + gwip);
}

// With a probe at t=0, a call at t=10 s returns the cache and one at t=30 s probes again; at_ is
// set before probing, so a failed probe also waits 30 s.
asio::awaitable<bool> ownInternetCheck::check() {
    const auto t = now();
    // A probe already running, or one within the last 30 s, answers for this call too.
    if (running_ || (at_ && t - *at_ < keepFor)) co_return cache_;
    at_ = t;
    running_ = true;
    auto answer = co_await probe_();
    running_ = false;
    if (answer) cache_ = *answer;
    co_return cache_;
}

}  // namespace tallwyn
