#include "sharing/switches.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "common/log.h"
#include "common/text.h"

namespace tallwyn {

namespace asio = boost::asio;

namespace {

std::string dotted(const ipv4Addr& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// An argument list as the log shows it: its items between square brackets.
std::string argsText(const std::vector<std::string>& args) {
    std::string s = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) s += ' ';
        s += args[i];
    }
    return s + "]";
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

const char* toolOf(commandDialect d, size_t index) {
    if (d == commandDialect::windowsTools) return "netsh";
    // Linux: the route goes through ip, the name servers through resolvectl.
    return index == 0 ? "ip" : "resolvectl";
}

}  // namespace

// Holds the switch slot from construction to destruction, on every way out.
class shareSwitch::turn {
  public:
    explicit turn(shareSwitch& s) : s_(s) {}
    asio::awaitable<void> take() {
        boost::system::error_code ec;
        co_await s_.turns_.async_send(boost::system::error_code{},
                                      asio::redirect_error(asio::use_awaitable, ec));
        held_ = !ec;
    }
    ~turn() {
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

std::optional<ipv4Addr> shareSwitch::gatewayForClient() const {
    if (useGW_ && useRoute_) return usingIP_;
    return std::nullopt;
}

asio::awaitable<Status> shareSwitch::setShare(bool on) {
    turn t(*this);
    co_await t.take();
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
    if (proto_ != "2")
        co_return fail("the board's firmware is too old for internet sharing: update it");

    auto gw = co_await ops_.newGateway();
    if (!gw) co_return std::unexpected(gw.error());

    const std::string proxyAddr = dotted(ip_) + ":" + std::to_string(gwProxyPort);
    auto proxy = co_await ops_.newProxy(proxyAddr);
    if (!proxy) {
        co_await (*gw)->close();
        co_return fail("cannot start the gateway proxy: " + proxy.error().msg);
    }

    // Windows keeps peers out of the proxy port unless a rule lets the LoRa network in.
    // The rule is made once and left in place for later periods of sharing.
    if (ops_.dialect == commandDialect::windowsTools) {
        const std::string ruleName = std::string("name=") + shareFirewallRule;
        std::vector<std::string> showArgs{"advfirewall", "firewall", "show", "rule", ruleName};
        auto show = co_await ops_.run("netsh", showArgs);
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

    gw_ = std::move(*gw);
    proxy_ = std::move(*proxy);
    logLine("LoRa network: sharing this PC's internet as gateway " + dotted(ip_) + " (proxy " +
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
    co_await gw_->close();
    gw_.reset();
    logLine("LoRa network: stopped sharing internet");
}

asio::awaitable<Status> shareSwitch::setUse(bool on) {
    turn t(*this);
    co_await t.take();
    if (on == useGW_) co_return Status{};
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
    const std::string gwip = dotted(*seen);

    if (netUseRoute_) {
        Status st = co_await routeOn(name, gwip);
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

asio::awaitable<Status> shareSwitch::routeOn(const std::string& name, const std::string& gwip) {
    auto cmds = routeOnCommands(ops_.dialect, name, gwip);
    // The default route is the one step route mode cannot do without; the metric and the
    // name servers are only logged when they fail.
    const size_t essential = ops_.dialect == commandDialect::windowsTools ? 1 : 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        const char* tool = toolOf(ops_.dialect, i);
        auto r = co_await ops_.run(tool, cmds[i]);
        if (r.status) continue;
        logLine(std::string(tool) + " " + argsText(cmds[i]) + ": " + r.status.error().msg + ": " +
                trimSpace(r.output));
        if (i == essential)
            co_return fail("cannot add the route through " + gwip + ": " + trimSpace(r.output));
    }
    co_return Status{};
}

asio::awaitable<void> shareSwitch::useOff(const std::string& name) {
    useGW_ = false;
    const std::string gwip = dotted(usingIP_);
    if (useRoute_) {
        co_await routeOff(name, gwip);
    } else {
        co_await ops_.restoreSystemProxy();
    }
    logLine("LoRa network: stopped using shared internet via " + gwip);
}

asio::awaitable<void> shareSwitch::routeOff(const std::string& name, const std::string& gwip) {
    auto cmds = routeOffCommands(ops_.dialect, name, gwip);
    for (size_t i = 0; i < cmds.size(); ++i) {
        const char* tool = ops_.dialect == commandDialect::windowsTools
                               ? "netsh"
                               : (cmds[i].front() == "revert" ? "resolvectl" : "ip");
        (void)co_await ops_.run(tool, cmds[i]);
    }
}

std::vector<std::vector<std::string>> routeOnCommands(commandDialect d, const std::string& name,
                                                      const std::string& gwip) {
    if (d == commandDialect::windowsTools) {
        return {
            {"interface", "ipv4", "set", "interface", name, "metric=1"},
            {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/0", "interface=" + name,
             "nexthop=" + gwip, "metric=1", "store=active"},
            {"interface", "ipv4", "set", "dnsservers", "name=" + name, "source=static",
             "address=1.1.1.1", "register=none", "validate=no"},
            {"interface", "ipv4", "add", "dnsservers", "name=" + name, "address=8.8.8.8", "index=2",
             "validate=no"},
        };
    }
    return {
        {"-4", "route", "replace", "default", "via", gwip, "dev", name, "metric", "1"},
        {"dns", name, "1.1.1.1", "8.8.8.8"},
        // Send every name look-up to these servers while the route is in place.
        {"domain", name, "~."},
    };
}

std::vector<std::vector<std::string>> routeOffCommands(commandDialect d, const std::string& name,
                                                       const std::string& gwip) {
    if (d == commandDialect::windowsTools) {
        return {
            {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/0", "interface=" + name,
             "nexthop=" + gwip},
            {"interface", "ipv4", "delete", "dnsservers", "name=" + name, "address=all",
             "validate=no"},
            {"interface", "ipv4", "set", "interface", name, "metric=automatic"},
        };
    }
    return {
        {"-4", "route", "delete", "default", "via", gwip, "dev", name},
        {"revert", name},
    };
}

bool windowsHasOwnDefaultRoute(const std::string& output, const std::string& loraIP) {
    for (const auto& line : split(output, '\n')) {
        auto f = fields(line);
        if (f.size() == 5 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0" && f[3] != loraIP) return true;
    }
    return false;
}

bool linuxHasOwnDefaultRoute(const std::string& output, const std::string& adapter) {
    for (const auto& line : split(output, '\n')) {
        auto f = fields(line);
        if (f.empty() || f[0] != "default") continue;
        std::string dev;
        for (size_t i = 1; i + 1 < f.size(); ++i)
            if (f[i] == "dev") dev = f[i + 1];
        if (!dev.empty() && dev != adapter) return true;
    }
    return false;
}

ownInternetCheck::ownInternetCheck(std::function<asio::awaitable<Result<std::string>>()> probe,
                                   commandDialect dialect, ipv4Addr ownLoRaIP,
                                   std::string adapterName)
    : probe_(std::move(probe)),
      dialect_(dialect),
      ip_(ownLoRaIP),
      adapter_(std::move(adapterName)) {}

asio::awaitable<bool> ownInternetCheck::check() {
    const auto t = now();
    // A probe already running, or one within the last 30 s, answers for this call too.
    if (running_ || (at_ && t - *at_ < keepFor)) co_return cache_;
    at_ = t;
    running_ = true;
    auto out = co_await probe_();
    running_ = false;
    if (!out) co_return cache_;
    cache_ = dialect_ == commandDialect::windowsTools ? windowsHasOwnDefaultRoute(*out, dotted(ip_))
                                                      : linuxHasOwnDefaultRoute(*out, adapter_);
    co_return cache_;
}

}  // namespace tallwyn
