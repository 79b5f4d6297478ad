/*
 * Builds the sharing for a joined bridge. gatewaySharing forwards the share and use switches to a
 * shareSwitch. The switch is given a shareOps table of coroutines that create the lwIP gateway and
 * the web proxy, run hidden commands, and set or clear the route and system proxy, each blocking
 * call going through the bridge's blocking runner. lwipGateway and webProxy only adapt gateway and
 * gwProxy to the sharedGateway and sharedProxy interfaces. Several lambdas keep a raw pointer to
 * the bridge, so the bridge must outlive the sharing it returns.
 */
#include "sharing/lorasharing.h"

#include "common/log.h"
#include "lora/slip.h"
#include "platform/route.h"
#include "platform/runhidden.h"
#include "sharing/gateway.h"
#include "sharing/netproxy.h"
#include "sharing/switches.h"
#include "sharing/sysproxy.h"

namespace tallwyn {

namespace asio = boost::asio;

namespace {

class lwipGateway : public sharedGateway {
  public:
    explicit lwipGateway(std::unique_ptr<gateway> g) : g_(std::move(g)) {}
    asio::awaitable<void> close() override { co_await g_->close(); }
    // A sum of the gateway's two counters of started flows, not the number of flows open now.
    uint64_t flowsStarted() const override { return g_->TCP() + g_->UDP(); }
    void inject(bytes pkt) override { g_->inject(std::move(pkt)); }

  private:
    std::unique_ptr<gateway> g_;
};

class webProxy : public sharedProxy {
  public:
    explicit webProxy(std::shared_ptr<gwProxy> p) : p_(std::move(p)) {}
    std::string addr() const override { return p_->Addr(); }
    asio::awaitable<void> close() override { co_await p_->close(); }

  private:
    std::shared_ptr<gwProxy> p_;
};

class gatewaySharing : public netSharing {
  public:
    // The switch runs on the executor of the server's io context and gets the bridge's own IP, its
    // protocol and the server's netUseRoute setting.
    gatewaySharing(netBridge& b, shareOps ops,
                   std::function<asio::awaitable<std::optional<bool>>()> probe)
        : b_(b),
          sw_(b.link.srv.io.get_executor(), std::move(ops), b.info.IP, b.info.Proto,
              b.link.srv.netUseRoute),
          own_(std::make_shared<ownInternetCheck>(std::move(probe))) {}

    asio::awaitable<Status> setShare(bool on) override { co_return co_await sw_.setShare(on); }
    asio::awaitable<Status> setUse(bool on) override { co_return co_await sw_.setUse(on); }
    bool sharing() const override { return sw_.sharing(); }
    uint64_t shareFlows() const override { return sw_.shareFlows(); }
    bool usingGateway() const override { return sw_.using_(); }
    bool useRoute() const override { return sw_.useRouteMode(); }
    std::optional<ip4> gatewayForClient() const override { return sw_.gatewayForClient(); }
    void inject(bytes pkt) override { sw_.inject(std::move(pkt)); }

    // The status is read synchronously: it shows the last answer and asks the system
    // again in the background once that answer is 30 s old.
    bool ownInternet() override {
        // The coroutine lambda takes own_ as a parameter, not a capture: parameters are copied
        // into the coroutine frame, while captures would die with the temporary lambda before the
        // check finishes.
        if (own_->due())
            b_.link.ops.spawn("own internet check",
                              [](std::shared_ptr<ownInternetCheck> own) -> asio::awaitable<void> {
                                  (void)co_await own->check();
                              }(own_));
        // Returns at once, so the answer can be up to one check behind the system.
        return own_->cached();
    }

  private:
    netBridge& b_;
    shareSwitch sw_;
    // Shared with a check in progress, which may outlive the bridge.
    std::shared_ptr<ownInternetCheck> own_;
};

}  // namespace

std::unique_ptr<netSharing> makeGatewaySharing(netBridge& b) {
    auto& io = b.link.srv.io;
    auto blocking = b.link.ops.blocking;
    netBridge* bp = &b;

    shareOps ops;
#ifdef _WIN32
    ops.firewallRule = true;
#endif
    ops.newGateway = [bp, &io]() -> asio::awaitable<Result<std::shared_ptr<sharedGateway>>> {
        // The gateway's packets go to the board like any other: framed whole, with no
        // header, paced by airtime.
        auto send = [bp](bytes p) {
            // Oversized packets are counted as drops and discarded, never split.
            if (p.size() > maxRadioPacket) {
                bp->c.drop++;
                return;
            }
            auto frame = slipEncode(p);
            // The pacer receives both the raw packet and its SLIP frame; tx counts packets queued,
            // not packets sent.
            bp->pace->push(p, std::move(frame));
            bp->c.tx++;
        };
        // Fails while another gateway is still open, because lwIP is process-wide; the error is
        // passed on unchanged.
        auto g = gateway::newGateway(io.get_executor(), send);
        if (!g) co_return std::unexpected(g.error());
        co_return std::make_shared<lwipGateway>(std::move(*g));
    };
    ops.newProxy =
        [&io](std::string addr) -> asio::awaitable<Result<std::shared_ptr<sharedProxy>>> {
        auto p = newGwProxy(io, addr);
        if (!p) co_return std::unexpected(p.error());
        co_return std::make_shared<webProxy>(std::move(*p));
    };
    ops.run = [blocking](std::string name,
                         std::vector<std::string> args) -> asio::awaitable<platform::hiddenResult> {
        platform::hiddenResult r;
        // r is written on the blocking side and read only after the co_await completes; the other
        // ops use the same pattern.
        co_await blocking([&] { r = platform::runHidden(name, args); });
        co_return r;
    };
    ops.routeOn = [blocking](std::string name, std::string gwip) -> asio::awaitable<Status> {
        Status st;
        co_await blocking([&] { st = platform::useRoute(name, gwip, platform::runHidden); });
        co_return st;
    };
    ops.routeOff = [blocking](std::string name, std::string gwip) -> asio::awaitable<void> {
        co_await blocking([&] { platform::stopRoute(name, gwip, platform::runHidden); });
    };
    ops.setSystemProxy = [blocking](std::string addr) -> asio::awaitable<Status> {
        Status st;
        co_await blocking([&] { st = setSystemProxy(addr); });
        co_return st;
    };
    ops.restoreSystemProxy = [blocking]() -> asio::awaitable<void> {
        co_await blocking([] { restoreSystemProxy(); });
    };
    ops.adapterName = [bp]() -> Result<std::string> {
        // Once the bridge's device is gone, anything that needs the adapter name gets this error.
        if (!bp->dev) return fail("the adapter is closed");
        return bp->dev->name();
    };
    ops.lastGateway = [bp]() -> std::optional<ip4> {
        auto s = bp->seenGW.get();
        // Nothing is returned until a gateway has actually been heard, even if an address is
        // stored.
        if (!s.heard) return std::nullopt;
        return s.ip;
    };

    auto probe = [bp, blocking]() -> asio::awaitable<std::optional<bool>> {
        std::optional<bool> answer;
        // Uses the default adapter name when the bridge has no device name recorded.
        const std::string name = bp->devName.empty() ? netAdapterName : bp->devName;
        const std::string ip = ipString(bp->info.IP);
        co_await blocking(
            [&] { answer = platform::ownInternetNow(name, ip, platform::runHidden); });
        co_return answer;
    };
    return std::make_unique<gatewaySharing>(b, std::move(ops), std::move(probe));
}

}  // namespace tallwyn
