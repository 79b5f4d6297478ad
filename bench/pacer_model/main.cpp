// Pushes bulk and interactive packets through the pacer on a virtual clock, writes its
// frames into the simulator's channel model, and prints what the link achieves against
// the airtime model and how long interactive frames wait under bulk load.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <queue>
#include <vector>

#include "lora/pacer.h"
#include "tools/boardsim/channel.h"

using namespace tallwyn;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace asio = boost::asio;

namespace {

// fullMs and smallMs are the airtimes handed both to the pacer and to the channel's airtime model.
struct scenario {
    const char* name;
    int64_t fullMs, smallMs;
    nanoseconds bulkEvery;         // a 247-byte TCP segment this often (0: none)
    nanoseconds interactiveEvery;  // a 40-byte TCP ACK this often (0: none)
    nanoseconds otherEvery;        // another node's 247-byte frame on the channel (0: none)
};

// Builds a zero-filled packet of len bytes. The length sits in bytes 2-3 and the sequence number
// in bytes 4-5; the write callback reads those back to match the frame with its push time.
bytes packet(uint16_t seq, size_t len, bool bulk) {
    bytes p(len, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[4] = static_cast<uint8_t>(seq >> 8);  // identification carries the sequence number
    p[5] = static_cast<uint8_t>(seq);
    p[9] = 6;
    p[12] = 10, p[13] = 73, p[14] = 1, p[15] = 1;
    p[16] = 10, p[17] = 73, p[18] = 1, p[19] = 2;
    p[32] = 0x50;  // TCP header of 20 bytes
    p[33] = 0x10;  // ACK; a bulk segment carries 207 bytes of payload
    (void)bulk;
    return p;
}

double ms(nanoseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

// Takes the value at index floor(q·n), clamped to the last element; with 20 values, q = 0.95 gives
// index 19 and q = 1.0 gives the maximum.
nanoseconds percentile(std::vector<nanoseconds> v, double q) {
    if (v.empty()) return 0ns;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Simulates one scenario on a virtual clock. The pacer's now and sleep are replaced, so each sleep
// advances vnow and fires the source events due by then. The io_context is only polled, never run
// against real time.
void run(const scenario& sc, nanoseconds duration) {
    using tp = pacer::clock::time_point;
    asio::io_context io;
    tp start = tp{} + 1'000'000s;
    tp vnow = start;
    boardsim::channelModel channel(1.0);
    // Maps pacer time to the channel's clock as an offset from start, so start becomes the
    // channel's zero.
    auto chanTime = [&](tp t) { return boardsim::channelModel::clock::time_point{} + (t - start); };

    struct sent {
        tp pushed;
        bool interactive;
    };
    std::map<uint16_t, sent> pending;
    std::vector<nanoseconds> waitToWrite, waitToAir;
    std::vector<boardsim::channelModel::clock::time_point> ownOnAir;  // ends of our frames
    uint64_t frames = 0, bytesSent = 0, busy = 0, otherFrames = 0;
    nanoseconds airUsed{0};
    uint16_t seq = 0;

    std::shared_ptr<pacer> p;
    // Write callback: decodes the SLIP frame back into its packet, submits that packet's airtime
    // to the channel (which returns when it leaves the air), and records counts.
    p = newPacer(io.get_executor(), sc.fullMs, sc.smallMs,
                 [&](const bytes& frame) -> asio::awaitable<Status> {
                     slipDecoder d(600);
                     auto f = d.feed(frame);
                     const bytes& pkt = f.at(0);
                     auto air = boardsim::airtimeOf(static_cast<int64_t>(pkt.size()), sc.fullMs,
                                                    sc.smallMs);
                     auto end = channel.submit(chanTime(vnow), air);
                     airUsed += air;
                     ++frames;
                     bytesSent += pkt.size();
                     auto now = chanTime(vnow);
                     // Keeps only our frames still on the air at now. Three or more still pending
                     // counts as a busy notice and makes the pacer back off.
                     std::erase_if(ownOnAir, [&](auto e) { return e <= now; });
                     ownOnAir.push_back(end);
                     // The board reports a busy channel once its own backlog builds up.
                     if (ownOnAir.size() >= 3) {
                         ++busy;
                         p->backoff();
                     }
                     // Only interactive packets record waits: the time until written, in pacer
                     // time, and until off the air, on the channel's clock.
                     uint16_t id = static_cast<uint16_t>(pkt[4] << 8 | pkt[5]);
                     auto it = pending.find(id);
                     if (it != pending.end()) {
                         if (it->second.interactive) {
                             waitToWrite.push_back(vnow - it->second.pushed);
                             waitToAir.push_back(end - chanTime(it->second.pushed));
                         }
                         pending.erase(it);
                     }
                     co_return Status{};
                 });

    // Source events in time order.
    struct event {
        tp at;
        int kind;  // 0 bulk, 1 interactive, 2 other node
        bool operator>(const event& o) const { return at > o.at; }
    };
    // std::greater turns the queue into a min-heap on at, so top() is always the earliest event.
    std::priority_queue<event, std::vector<event>, std::greater<>> events;
    // Each active source fires first at its own offset (bulk at 0, interactive at 7 ms, the other
    // node at 3 ms), then reschedules itself each period.
    if (sc.bulkEvery > 0ns) events.push({start, 0});
    if (sc.interactiveEvery > 0ns) events.push({start + 7ms, 1});
    if (sc.otherEvery > 0ns) events.push({start + 3ms, 2});
    // The other node only occupies the channel and never enters the pacer. Our packets are pushed
    // raw and SLIP-encoded, with their push time kept in pending.
    auto fire = [&](const event& e) {
        vnow = e.at;
        if (e.kind == 2) {
            channel.submit(chanTime(vnow), boardsim::airtimeOf(247, sc.fullMs, sc.smallMs));
            ++otherFrames;
            events.push({e.at + sc.otherEvery, 2});
            return;
        }
        bool inter = e.kind == 1;
        bytes pkt = packet(++seq, inter ? 40 : 247, !inter);
        pending[seq] = {vnow, inter};
        p->push(pkt, slipEncode(pkt));
        events.push({e.at + (inter ? sc.interactiveEvery : sc.bulkEvery), e.kind});
    };
    // Fires every event due by t in time order, then moves vnow to at least t, so virtual time
    // never goes back.
    auto advanceTo = [&](tp t) {
        while (!events.empty() && events.top().at <= t) {
            event e = events.top();
            events.pop();
            fire(e);
        }
        vnow = std::max(vnow, t);
    };
    const tp end = start + duration;
    p->now = [&] { return vnow; };
    // A sleep is where virtual time passes. Once past end it closes the pacer, because the main
    // loop only advances while the pacer waits for frames.
    p->sleep = [&](nanoseconds d) -> asio::awaitable<void> {
        advanceTo(vnow + d);
        if (vnow >= end) p->close();  // a saturated pacer never waits for frames
        co_return;
    };

    asio::co_spawn(io, p->run(), asio::detached);
    // Polls until the pacer blocks waiting for a frame, then jumps straight to the next source
    // event.
    while (vnow < end) {
        io.restart();
        io.poll();  // until the pacer waits for a frame
        if (events.empty()) break;
        advanceTo(events.top().at);
    }
    // Closes the pacer and polls once more so its run coroutine can finish.
    p->close();
    io.restart();
    io.poll();

    double secs = ms(vnow - start) / 1000;
    // Example: fullMs 400 gives 2.5 full frames/s, or 617.5 bytes/s at 247 bytes each.
    double fullRate = 1000.0 / static_cast<double>(sc.fullMs);
    std::printf("%s (airtimes %lld/%lld ms)\n", sc.name, static_cast<long long>(sc.fullMs),
                static_cast<long long>(sc.smallMs));
    // Channel busy share = airtime used in seconds / elapsed seconds × 100.
    std::printf(
        "  sent %.3f frames/s, %.1f bytes/s over %.0f s; channel busy with our frames %.1f%%\n",
        static_cast<double>(frames) / secs, static_cast<double>(bytesSent) / secs, secs,
        100.0 * ms(airUsed) / 1000 / secs);
    std::printf(
        "  airtime model: %.3f full frames/s, %.1f bytes/s if the channel were ours alone\n",
        fullRate, fullRate * 247);
    std::printf(
        "  pacer drops %llu, busy notices %llu, other node's frames %llu, final factor %lld\n",
        static_cast<unsigned long long>(p->Dropped.load()), static_cast<unsigned long long>(busy),
        static_cast<unsigned long long>(otherFrames), static_cast<long long>(p->factorNow()));
    if (!waitToWrite.empty())
        std::printf(
            "  interactive frames %zu: wait to write p50 %.0f ms, p95 %.0f ms, max %.0f ms; "
            "to off the air p50 %.0f ms, p95 %.0f ms\n",
            waitToWrite.size(), ms(percentile(waitToWrite, 0.5)), ms(percentile(waitToWrite, 0.95)),
            ms(percentile(waitToWrite, 1.0)), ms(percentile(waitToAir, 0.5)),
            ms(percentile(waitToAir, 0.95)));
}

}  // namespace

int main() {
    const nanoseconds duration = 600s;
    // Bulk every 100 ms offers 10 segments/s against 2.5 full frames/s at 400 ms, hence "above
    // capacity".
    const scenario scenarios[] = {
        {"bulk only, offered above capacity", 400, 60, 100ms, 0ns, 0ns},
        {"bulk above capacity + one interactive ACK per second", 400, 60, 100ms, 1s, 0ns},
        {"interactive only, one ACK per second", 400, 60, 0ns, 1s, 0ns},
        {"bulk + interactive, channel shared with a node sending every 1.2 s", 400, 60, 100ms, 1s,
         1200ms},
        {"bulk + interactive, slow radio", 1200, 180, 100ms, 1s, 0ns},
    };
    // 600 s expressed in nanoseconds, divided by 10^9 to print seconds.
    std::printf("pacer model: %lld s of virtual time per scenario\n\n",
                static_cast<long long>(duration.count() / 1'000'000'000));
    for (const auto& sc : scenarios) {
        run(sc, duration);
        std::printf("\n");
    }
}
