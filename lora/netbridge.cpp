/*
 * Joins and leaves the LoRa network through one board's serial port, and reports the link's
 * status. netLink holds at most one published netBridge. netJoin takes the exclusive turn, and
 * netJoinLocked then claims the port, opens and prepares it, runs the handshake, puts the driver
 * in place, creates and configures the adapter, and starts the pacer and the three pump tasks.
 * Only after all of that does it publish the bridge. Leaving goes through leaveBridge, which swaps
 * the bridge out under the turn and then runs stop outside it. Every serial write passes through
 * writeSerial's one-slot channel, so frames go out whole and one at a time.
 */
#include "lora/netbridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"
#include "pageserver/constants.h"

namespace tallwyn {

namespace asio = boost::asio;
using boost::system::error_code;

// Switching off always succeeds, so stop() can call it without producing an error; switching on
// reports that the feature is not available.
asio::awaitable<Status> noSharing::setShare(bool on) {
    if (!on) co_return Status{};
    co_return fail("sharing this PC's internet is not available in this build");
}

// Same rule as setShare: off succeeds, on fails with a message.
asio::awaitable<Status> noSharing::setUse(bool on) {
    if (!on) co_return Status{};
    co_return fail("using a gateway's internet is not available in this build");
}

// ---- waitGroup ----

waitGroup::waitGroup(asio::any_io_executor ex) : zero_(ex) {
    // The timer never fires on its own. It only wakes waiters when done() cancels it, so wait()
    // rechecks the count after each wake instead of trusting the wake itself.
    zero_.expires_at(asio::steady_timer::time_point::max());
}

// Reaching zero or below cancels the timer and wakes every wait(). The cancel leaves the expiry at
// max, so a later wait with count_ still positive suspends again.
void waitGroup::done() {
    if (--count_ <= 0) zero_.cancel();
}

// Returns at once when nothing is counted. as_tuple turns the operation_aborted from the cancel
// into a value instead of an exception.
asio::awaitable<void> waitGroup::wait() {
    while (count_ > 0) co_await zero_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- netBridge ----

netBridge::netBridge(netLink& link, std::string portName)
    : link(link),
      owner(link.srv.ports()),
      portName(std::move(portName)),
      wg(link.srv.io.get_executor()),
      wslot_(link.srv.io.get_executor(), 1),
      tick_(link.srv.io.get_executor()) {}

netBridge::~netBridge() = default;

// lastAck is stored in this unit. The clock is steady, so only differences between readings mean
// anything.
int64_t netBridge::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(link.ops.now().time_since_epoch())
        .count();
}

// The channel holds one value. async_send completes at once when the slot is empty and suspends
// while another writer's value sits in it; try_receive empties it again. Every path after a
// successful send reaches the try_receive before returning, so a refused or failed write still
// frees the slot. If the send itself fails, nothing was taken and only the error is returned.
asio::awaitable<Status> netBridge::writeSerial(const bytes& b) {
    // Waits for the slot without blocking the thread; the slot is given back on every way out.
    auto taken = co_await wslot_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(taken)) co_return tallwyn::fail(std::get<0>(taken).message());
    Status result;
    // This is checked after the slot is taken, so a write queued behind closeResources finds
    // portClosed_ set and never touches the closed port.
    if (portClosed_ || !port) {
        result = tallwyn::fail(error_code(asio::error::bad_descriptor).message());
    } else {
        auto written =
            co_await asio::async_write(*port, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(written)) result = tallwyn::fail(std::get<0>(written).message());
    }
    wslot_.try_receive([](error_code) {});
    co_return result;
}

// Once stop has begun this does nothing. Otherwise it hands leaveBridge this very bridge, so a
// pump's failure can end only this bridge. shared_from_this needs the bridge to be owned by a
// shared_ptr, which netJoinLocked provides.
void netBridge::fail(const std::string& reason) {
    if (stopped) return;
    link.ops.spawn("LoRa network leave", link.leaveBridge(shared_from_this(), reason));
}

// stopOnce_ turns a second call into a no-op. stopped is set before the first await so pumps and
// fail() see it at once. The order is: cancel the tick to wake keepalive, switch sharing off,
// close the pacer, send the leave frame while the port is still open, close the port and adapter,
// and only then wait for the pumps. Each step's error is ignored, so leaving always runs to the
// end.
asio::awaitable<void> netBridge::stop(const std::string& reason) {
    if (stopOnce_) co_return;
    stopOnce_ = true;
    stopped = true;
    tick_.cancel();
    if (share) {
        auto st = co_await share->setUse(false);
        (void)st;
        st = co_await share->setShare(false);
        (void)st;
    }
    if (pace) pace->close();
    if (port) {
        // This must come before closeResources; after it, writeSerial would only report a bad
        // descriptor.
        const bytes leave = slipEncode(ctlLeave);
        auto st = co_await writeSerial(leave);
        (void)st;
    }
    co_await closeResources();
    co_await wg.wait();
    logLine("LoRa network: left (" + reason + ")");
}

// abandon in netJoinLocked also calls this on a partly built bridge, so each resource is checked
// before it is closed. The port claim is released in every case, even when the port was never
// opened.
asio::awaitable<void> netBridge::closeResources() {
    if (dev) dev->close();
    if (port && !portClosed_) {
        // A write in progress finishes first, so a frame is never cut short by the close.
        auto taken = co_await wslot_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
        (void)taken;
        portClosed_ = true;
        wslot_.try_receive([](error_code) {});
        error_code ec;
        // Cancelling wakes serialToTun's pending read with an error before the port is closed
        // off-thread.
        port->cancel(ec);
        // Closing a USB serial port can wait for unsent output, so it runs off this thread.
        // Nothing else touches the port any more: reads see `stopped` or the cancel, and
        // writes see portClosed_.
        auto* p = port.get();
        const std::function<void()> closing = [p] {
            error_code ignored;
            p->close(ignored);
        };
        co_await link.ops.blocking(closing);
    }
    link.srv.release(portName, owner);
}

::tallwyn::netStatus netBridge::status() {
    ::tallwyn::netStatus s;
    // Always active, because netStatus calls this only for the published bridge.
    s.active = true;
    s.ip = ipString(info.IP);
    s.port = portName;
    s.tx = c.tx.load();
    s.rx = c.rx.load();
    s.drop = c.drop.load();
    if (pace) {
        s.queued = pace->Queued.load();
        s.shaped_drops = pace->Dropped.load();
    }
    if (share) {
        s.own_internet = share->ownInternet();
        s.sharing = share->sharing();
        // The flow count is reported only while sharing is on.
        s.share_flows = s.sharing ? share->shareFlows() : 0;
        s.using_gateway = share->usingGateway();
        // use_mode stays at its default unless a gateway is in use.
        if (s.using_gateway) s.use_mode = share->useRoute() ? "route" : "proxy";
    }
    auto seen = seenGW.get();
    // The gateway appears only once serialToTun has heard a beacon from an address other than this
    // node's own.
    if (seen.heard) s.gateway = ipString(seen.ip);
    return s;
}

// ---- netLink ----

netLink::netLink(server& srv, netOps ops)
    : srv(srv), ops(std::move(ops)), turn_(srv.io.get_executor(), 1) {
    // Registers as the server's status source; the destructor clears the registration again.
    srv.setNetStatusSource(this);
}

netLink::~netLink() {
    srv.setNetStatusSource(nullptr);
}

// Copies the shared_ptr under mu_, so the caller keeps the bridge alive even if a leave clears
// bridge_ in the meantime.
std::shared_ptr<netBridge> netLink::current() const {
    std::lock_guard lock(mu_);
    return bridge_;
}

std::string netLink::lastErr() {
    std::lock_guard lock(mu_);
    return lastErr_;
}

// Works like wslot_: the send suspends while another join or leave holds the turn, and giveTurn's
// try_receive frees it. A failed send is ignored.
asio::awaitable<void> netLink::takeTurn() {
    auto taken = co_await turn_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    (void)taken;
}

void netLink::giveTurn() {
    turn_.try_receive([](error_code) {});
}

void netLink::setLastErr(const std::string& text) {
    std::lock_guard lock(mu_);
    lastErr_ = text;
}

// Makes two passes: the first looks only at ports marked Likely, the second at any USB port. It
// returns the first port that nobody owns. A busy port is remembered for the message; for example,
// if COM3 is the only candidate and is held by "uploader", the result is "COM3 is in use by
// uploader; disconnect it there first". The message names the last busy port seen.
asio::awaitable<Result<std::string>> netLink::pickNetPort() {
    Result<std::vector<portInfo>> listed;
    const std::function<void()> listing = [&] { listed = ops.listPorts(); };
    co_await ops.blocking(listing);
    if (!listed) co_return std::unexpected(listed.error());
    std::string busy;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& p : *listed) {
            if (pass == 0 ? !p.Likely : !p.IsUSB) continue;
            auto holder = srv.ports()->ownerName(p.Name);
            if (!holder) co_return p.Name;
            busy = p.Name + " is in use by " + *holder;
        }
    }
    if (!busy.empty()) co_return fail(busy + "; disconnect it there first");
    co_return fail(msgNoBoard);
}

// Being joined already counts as success, with no second join. The last error is cleared or set
// while the turn is still held.
asio::awaitable<Status> netLink::netJoin(std::string portName) {
    co_await takeTurn();
    if (current()) {
        giveTurn();
        co_return Status{};
    }
    auto st = co_await netJoinLocked(portName);
    setLastErr(st ? std::string() : st.error().msg);
    giveTurn();
    co_return st;
}

// Any failure after the claim goes through abandon, which closes whatever is open and releases the
// claim. bridge_ is set only at the very end, so status and leave never see a half-built bridge.
asio::awaitable<Status> netLink::netJoinLocked(const std::string& portName) {
    if (!ops.isElevated()) co_return fail(msgNeedsAdmin);
    auto b = std::make_shared<netBridge>(*this, portName);
    // The claim fails when another owner holds the port; nothing is open yet, so its error is
    // returned as is.
    if (auto claimed = srv.claim(portName, b->owner); !claimed) co_return claimed;

    // Closes what the join opened and returns the error.
    auto abandon = [b](const Error& e) -> asio::awaitable<Status> {
        co_await b->closeResources();
        co_return std::unexpected(e);
    };

    b->port = std::make_unique<asio::serial_port>(srv.io);
    error_code openErr;
    // The lambdas capture by reference; each blocking call is awaited before this frame goes on,
    // so sp and the locals stay valid.
    auto* sp = b->port.get();
    const std::function<void()> opening = [&] { openErr = ops.openPort(*sp, portName); };
    co_await ops.blocking(opening);
    if (openErr) {
        // Never opened: nothing to close but the claim.
        b->port.reset();
        const Error e("cannot open " + portName + ": " + openErr.message());
        co_return co_await abandon(e);
    }
    const std::function<void()> preparing = [&] { ops.preparePort(*sp); };
    co_await ops.blocking(preparing);

    auto hs = co_await ops.handshake(*sp);
    if (!hs) co_return co_await abandon(hs.error());
    b->info = *hs;

    Status driver;
    const std::function<void()> placing = [&] { driver = ops.ensureDriver(); };
    co_await ops.blocking(placing);
    if (!driver) co_return co_await abandon(driver.error());

    // Starts as an error so it holds a value before createTun assigns one.
    Result<std::unique_ptr<platform::tunDevice>> made = std::unexpected(Error());
    auto ex = srv.io.get_executor();
    const std::function<void()> creating = [&] { made = ops.createTun(ex); };
    co_await ops.blocking(creating);
    if (!made) {
        const Error e("cannot create the network adapter: " + made.error().msg);
        co_return co_await abandon(e);
    }
    b->dev = std::move(*made);
    auto name = b->dev->name();
    // If the device reports no name, the fixed adapter name is used for configuration and in the
    // log.
    b->devName = name ? *name : std::string(netAdapterName);

    Status configured;
    const std::function<void()> configuring = [&] {
        configured = ops.configureAdapter(b->devName, b->info.IP);
    };
    co_await ops.blocking(configuring);
    if (!configured) co_return co_await abandon(configured.error());

    // The pacer holds only a weak pointer, so it does not keep the bridge alive. Once the bridge
    // is gone, its sends fail with a message.
    std::weak_ptr<netBridge> weak = b;
    b->pace = newPacer(ex, b->info.AirFullMs, b->info.AirSmallMs,
                       [weak](const bytes& frame) -> asio::awaitable<Status> {
                           auto self = weak.lock();
                           if (!self) co_return fail("the network was left");
                           co_return co_await self->writeSerial(frame);
                       });
    // Without a makeSharing hook the bridge gets noSharing, so share is set for every published
    // bridge.
    b->share = ops.makeSharing ? ops.makeSharing(*b) : std::make_unique<noSharing>();
    // The shared_ptr is a parameter, so it lives in the coroutine frame and the pacer outlives its
    // own run().
    auto keepPacer = [](std::shared_ptr<pacer> p) -> asio::awaitable<void> { co_await p->run(); };
    ops.spawn("LoRa network pacer", keepPacer(b->pace));

    // Starting lastAck now keeps keepalive from re-entering network mode on its first tick.
    b->lastAck = b->nowNs();
    // This matches the three spawns below; each pump calls done() when it ends, and stop waits for
    // all three.
    b->wg.add(3);
    using task = asio::awaitable<void> (netBridge::*)();
    // self lives in the coroutine frame, so each pump keeps the bridge alive until it returns,
    // even after leaveBridge drops bridge_.
    auto keep = [](std::shared_ptr<netBridge> self, task t) -> asio::awaitable<void> {
        co_await ((*self).*t)();
    };
    ops.spawn("LoRa network tunToSerial", keep(b, &netBridge::tunToSerial));
    ops.spawn("LoRa network serialToTun", keep(b, &netBridge::serialToTun));
    ops.spawn("LoRa network keepalive", keep(b, &netBridge::keepalive));

    {
        std::lock_guard lock(mu_);
        bridge_ = b;
    }
    logLine("LoRa network: joined as " + ipString(b->info.IP) + " (node " + b->info.Node + ") on " +
            portName + ", adapter " + b->devName);
    co_return Status{};
}

// nullptr means leave whichever bridge is joined.
asio::awaitable<void> netLink::netLeave(std::string reason) {
    co_await leaveBridge(nullptr, std::move(reason));
}

// The turn is held only to swap bridge_ out. stop, with its slow port close and wait for the
// pumps, runs after the turn is given back.
asio::awaitable<void> netLink::leaveBridge(std::shared_ptr<netBridge> only, std::string reason) {
    co_await takeTurn();
    std::shared_ptr<netBridge> b;
    {
        std::lock_guard lock(mu_);
        if (!only || only == bridge_) {
            b = std::move(bridge_);
            bridge_.reset();
            // Any non-empty reason other than "left" becomes the last error; a plain leave keeps
            // the previous one.
            if (!reason.empty() && reason != "left") lastErr_ = reason;
        }
    }
    giveTurn();
    if (b) co_await b->stop(reason);
}

::tallwyn::netStatus netLink::netStatus() {
    auto b = current();
    if (b) return b->status();
    ::tallwyn::netStatus s;
    // With no bridge, only the last error is filled in; every other field keeps its default.
    s.error = lastErr();
    return s;
}

asio::awaitable<Status> netLink::netSetShare(bool on) {
    auto b = current();
    if (!b) co_return fail(msgJoinFirst);
    // share is never null here, because netJoinLocked sets it before publishing the bridge.
    co_return co_await b->share->setShare(on);
}

asio::awaitable<Status> netLink::netSetUse(bool on) {
    auto b = current();
    if (!b) co_return fail(msgJoinFirst);
    co_return co_await b->share->setUse(on);
}

}  // namespace tallwyn
