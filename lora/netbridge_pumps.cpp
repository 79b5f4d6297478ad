// The three tasks of a joined network: adapter to board, board to adapter, keepalive.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "lora/netbridge.h"

namespace tallwyn {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto dropLogEvery = 60s;
constexpr auto silenceLimit = 20s;
constexpr size_t serialReadSize = 4096;
constexpr int64_t largestFrame = 600;

}  // namespace

// Reads batches until the adapter fails, which is how it ends once stop closes the device; fail()
// does nothing by then. Dropped packets are counted, and drops for being too big are logged at
// most once per dropLogEvery, timed by ops.now. Kept packets have their TCP MSS lowered and are
// SLIP-framed; those routed through the gateway are first wrapped in a send-to header for its
// node. They are then queued in the pacer, so tx counts queued packets, not sent ones.
asio::awaitable<void> netBridge::tunToSerial() {
    std::vector<bytes> pkts;
    for (;;) {
        auto got = co_await dev->readBatch(pkts);
        if (!got) {
            fail("adapter closed: " + got.error().msg);
            break;
        }
        for (auto& p : pkts) {
            // This is asked per packet, so a change of gateway takes effect mid-batch.
            const auto gw = share->gatewayForClient();
            const auto cls = classifyOutbound(p, gw, info.IP);
            if (cls.kind == outboundDropped) {
                c.drop.fetch_add(1);
                if (cls.drop.reason == dropReason::tooBig) {
                    auto now = link.ops.now();
                    if (!lastDropLog_ || now - *lastDropLog_ > dropLogEvery) {
                        logLine("LoRa network: dropped a packet, " + cls.drop.text() +
                                " (only TCP is resized to fit)");
                        lastDropLog_ = now;
                    }
                }
                continue;
            }
            clampMSS(p, radioMSS);
            bytes frame = cls.kind == outboundGateway ? slipEncode(sendToFrame(nodeOf(*gw), p))
                                                      : slipEncode(p);
            pace->push(p, std::move(frame));
            c.tx.fetch_add(1);
        }
    }
    wg.done();
}

// Control frames are checked first because they are not IPv4: a two-byte ack refreshes lastAck for
// keepalive, and a busy frame slows the pacer. Invalid IPv4 is dropped, gateway beacons are
// recorded, and packets for this network go to the adapter. Anything else is handed to sharing if
// it runs, or dropped otherwise. The decoder discards frames longer than largestFrame.
asio::awaitable<void> netBridge::serialToTun() {
    slipDecoder dec(largestFrame);
    std::array<uint8_t, serialReadSize> buf;
    while (!stopped) {
        auto got =
            co_await port->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        const auto& ec = std::get<0>(got);
        const size_t n = std::get<1>(got);
        if (ec) {
            fail("board disconnected: " + ec.message());
            break;
        }
        for (auto& f : dec.feed(byteView(buf.data(), n))) {
            if (f.size() == 2 && f[0] == ctlAck[0] && f[1] == ctlAck[1]) {
                lastAck = nowNs();
            } else if (f.size() == 3 && f[0] == 0 && f[1] == ctlBusy) {
                if (pace) pace->backoff();
            } else if (!ipv4OK(f)) {
                c.drop.fetch_add(1);
            } else if (auto beacon = parseGwBeacon(f); beacon.ok) {
                if (beacon.src != info.IP) seenGW.set(beacon.src);
            } else if (f[16] == 10 && f[17] == 73) {
                clampMSS(f, radioMSS);
                std::vector<std::span<const uint8_t>> one{std::span<const uint8_t>(f)};
                if (dev->writeBatch(one))
                    c.rx.fetch_add(1);
                else
                    c.drop.fetch_add(1);
            } else if (share->sharing()) {
                c.rx.fetch_add(1);
                share->inject(std::move(f));
            } else {
                c.drop.fetch_add(1);
            }
        }
    }
    wg.done();
}

// Deadlines advance by a fixed step from the start, so slow writes do not drift the schedule. Each
// tick sends a probe, and a failed write ends the task through fail(). After more than
// silenceLimit without an ack, it resends the Improv network-start command and resets lastAck, so
// the next retry waits another full limit. While sharing, a beacon goes out on ticks 1, 7, 13 and
// so on; with the default 5 s tick that is every 30 s.
asio::awaitable<void> netBridge::keepalive() {
    const bytes probe = slipEncode(ctlKeepalive);
    const bytes netStart = improvNetStart();
    uint64_t ticks = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopped) {
        next += link.ops.keepaliveTick;
        tick_.expires_at(next);
        // stop cancels tick_, which ends this wait early; the stopped check below then exits
        // without writing.
        auto waited = co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)waited;
        if (stopped) break;
        auto sent = co_await writeSerial(probe);
        if (!sent) {
            fail("serial write failed: " + sent.error().msg);
            break;
        }
        if (nowNs() - lastAck.load() > std::chrono::nanoseconds(silenceLimit).count()) {
            auto again = co_await writeSerial(netStart);
            (void)again;
            lastAck = nowNs();
            rejoins.fetch_add(1);
            logLine("LoRa network: board not answering, re-entering network mode");
        }
        ++ticks;
        if (share->sharing() && ticks % 6 == 1) {
            const bytes beacon =
                slipEncode(gwBeacon(info.IP[0], info.IP[1], info.IP[2], info.IP[3]));
            auto beaconed = co_await writeSerial(beacon);
            (void)beaconed;
        }
    }
    wg.done();
}

}  // namespace tallwyn
