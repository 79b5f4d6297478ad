/*
 * Exercises the LoRa frame pacer through a fake clock and a recording writer. The tests cover
 * queue order and limits, dropping of stale frames, the cost of a frame at each backoff factor,
 * how busy notices raise that factor and late sends lower it, and how the sending loop ends. Most
 * tests push tagged frames and then either pop them directly with drain, or start run and poll the
 * io_context so every ready step executes on this thread. One test pushes from two threads to
 * check that every frame is accounted for and that the factor stays between 1000 and 4000.
 */
#include "lora/pacer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "packets.h"

using namespace tallwyn;
namespace asio = boost::asio;
namespace tp = tallwyn::testpkt;
using namespace std::chrono_literals;

namespace {

// Both packet builders send from a to b, so only payload size and flags decide a frame's class.
const ip4 a{10, 73, 1, 1};
const ip4 b{10, 73, 1, 2};

// A pacer on a fake clock whose waits advance that clock; frames are tagged by their
// first byte so the tests can follow them.
struct fixture {
    asio::io_context io;
    // The fake clock moves only when a test adds to it or when the pacer awaits sleep, so every
    // timing below is exact.
    pacer::clock::time_point t = pacer::clock::time_point{} + 1'000'000s;
    // The writer fills written and factorAtWrite in call order, so their entries line up; slept
    // gets one entry per wait.
    std::vector<bytes> written;
    std::vector<std::chrono::nanoseconds> slept;
    std::vector<int64_t> factorAtWrite;
    // When set, the writer fails every frame without recording it, which ends run.
    bool failWrites = false;
    std::shared_ptr<pacer> p;

    // The defaults of 400 and 60 are also the fallback airtimes that ReportedAirtimes expects for
    // invalid pairs.
    explicit fixture(int64_t full = 400, int64_t small = 60) {
        p = newPacer(io.get_executor(), full, small,
                     [this](const bytes& f) -> asio::awaitable<Status> {
                         if (failWrites) co_return fail("write failed");
                         written.push_back(f);
                         factorAtWrite.push_back(p->factorNow());
                         co_return Status{};
                     });
        p->now = [this] { return t; };
        p->sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            slept.push_back(d);
            // Advancing t by each wait lets later frames see the time that earlier costs used up,
            // with no real sleeping.
            t += d;
            co_return;
        };
    }

    // The tag becomes the frame body while pkt is what the pacer classifies, so tests follow order
    // through frame[0].
    void push(uint8_t tag, const bytes& pkt) { p->push(pkt, bytes{tag}); }
    // A 100-byte TCP payload is over the 64-byte interactive limit, so this frame is bulk; the
    // bare ACK below is interactive.
    void bulk(uint8_t tag) { push(tag, tp::tcp(a, b, tp::ACK, {}, 100)); }
    void inter(uint8_t tag) { push(tag, tp::tcp(a, b, tp::ACK)); }

    // Pops everything that is queued, by running pop until it would wait.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> tags;
        bool waiting = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    // Stopping on an empty queue before calling pop keeps the coroutine from
                    // suspending inside pop, where poll would leave it forever.
                    bool hasMore = p->Queued.load() > 0;
                    if (!hasMore) {
                        waiting = true;
                        co_return;
                    }
                    auto e = co_await p->pop();
                    // An empty result ends the drain early without setting waiting, and the check
                    // below then fails.
                    if (!e) co_return;
                    tags.push_back(e->frame[0]);
                }
            },
            asio::detached);
        // restart is needed because an earlier poll or run that ran out of work leaves the
        // io_context stopped.
        io.restart();
        io.poll();
        EXPECT_TRUE(waiting);
        return tags;
    }

    bool running = false;
    void startRun() {
        running = true;
        // The completion handler runs whether run returns or throws, so running tells the tests
        // whether the loop has ended.
        asio::co_spawn(io, p->run(), [this](std::exception_ptr) { running = false; });
        io.restart();
        // poll executes only ready work, so run advances until it suspends in pop on an empty
        // queue.
        io.poll();
    }
    void poll() {
        io.restart();
        io.poll();
    }
};

}  // namespace

TEST(Pacer, CostTable) {
    fixture f;
    // At the default factor of 1000, frames of 0 and 24 bytes share the 180 ms minimum, and 100
    // bytes falls between that and the 520 ms for 247 bytes.
    EXPECT_EQ(f.p->cost(0), 180ms);
    EXPECT_EQ(f.p->cost(24), 180ms);
    EXPECT_EQ(f.p->cost(100), 295'874'439ns);
    EXPECT_EQ(f.p->cost(247), 520ms);
    // Five backoffs cap the factor at 4000, and each cost below is exactly four times its value at
    // 1000, for example 295,874,439 ns × 4 = 1,183,497,756 ns.
    for (int i = 0; i < 5; ++i) f.p->backoff();
    EXPECT_EQ(f.p->factorNow(), 4000);
    EXPECT_EQ(f.p->cost(10), 720ms);
    EXPECT_EQ(f.p->cost(100), 1'183'497'756ns);
    EXPECT_EQ(f.p->cost(247), 2080ms);
}

TEST(Pacer, ReportedAirtimes) {
    struct Case {
        int64_t full, small, wantFull, wantSmall;
    } cases[] = {
        {0, 60, 400, 60},     {400, -5, 400, 60},   {60, 400, 400, 60},
        {100, 100, 100, 100}, {900, 120, 900, 120},
    };
    // Out-of-range pairs fall back to 400 and 60: a zero full, a negative small, or a small above
    // full. Valid pairs, including equal ones, are kept.
    for (const auto& c : cases) {
        fixture f(c.full, c.small);
        EXPECT_EQ(f.p->airFull(), std::chrono::milliseconds(c.wantFull))
            << c.full << "," << c.small;
        EXPECT_EQ(f.p->airSmall(), std::chrono::milliseconds(c.wantSmall))
            << c.full << "," << c.small;
    }
    fixture equal(100, 100);
    // With full equal to small, the cost no longer grows with size: 10 bytes and 247 bytes both
    // cost 260 ms.
    EXPECT_EQ(equal.p->cost(10), 260ms);
    EXPECT_EQ(equal.p->cost(247), 260ms);
}

TEST(Pacer, Classes) {
    bytes dns = tp::udp(a, b, 40000, 53, 200);
    bytes dnsAnswer = tp::udp(a, b, 53, 40000, 200);
    bytes mdns = tp::udp(a, b, 5353, 5353, 20);
    bytes gre = tp::sized(b, 60, 47);
    bytes icmp = tp::sized(b, 200, 1);
    bytes shortUdp = tp::ip(17, a, b, bytes{0, 53});
    struct Case {
        const char* name;
        bytes pkt;
        bool want;
    } cases[] = {
        {"bare ACK", tp::tcp(a, b, tp::ACK), true},
        {"64 bytes of payload", tp::tcp(a, b, tp::ACK, {}, 64), true},
        {"65 bytes of payload", tp::tcp(a, b, tp::ACK, {}, 65), false},
        {"SYN with payload", tp::tcp(a, b, tp::SYN, {}, 150), true},
        {"FIN with payload", tp::tcp(a, b, tp::FIN | tp::ACK, {}, 150), true},
        {"RST", tp::tcp(a, b, tp::RST, {}, 150), true},
        {"options are not payload", tp::tcp(a, b, tp::ACK, bytes(40, 1), 64), true},
        {"ICMP echo of 200 bytes", icmp, true},
        {"UDP to 53", dns, true},
        {"UDP from 53", dnsAnswer, true},
        {"UDP 5353", mdns, false},
        {"UDP without ports", shortUdp, false},
        {"protocol 47", gre, false},
        {"runt", bytes(19, 0x45), true},
    };
    // interactive judges the IP packet itself. Bare ACKs, TCP payloads up to 64 bytes, SYN, FIN
    // and RST with any payload, ICMP, and UDP with port 53 at either end are interactive. TCP
    // options do not count as payload, and a 19-byte runt is also treated as interactive.
    for (const auto& c : cases) EXPECT_EQ(interactive(c.pkt), c.want) << c.name;
}

TEST(Pacer, InteractiveFirstThenFIFO) {
    fixture f;
    f.bulk(1);
    f.inter(2);
    f.bulk(3);
    f.inter(4);
    f.bulk(5);
    EXPECT_EQ(f.p->Queued.load(), 5);
    // Interactive frames leave first, and within each class the order is arrival order.
    EXPECT_EQ(f.drain(), (std::vector<uint8_t>{2, 4, 1, 3, 5}));
    EXPECT_EQ(f.p->Queued.load(), 0);
    EXPECT_EQ(f.p->Dropped.load(), 0u);
}

TEST(Pacer, FullQueue) {
    {
        fixture f;
        // The queue holds 10 frames across both classes.
        for (uint8_t i = 1; i <= 10; ++i) f.bulk(i);
        // A bulk frame that arrives at a full queue is itself dropped, so frame 1 stays queued.
        f.bulk(11);
        EXPECT_EQ(f.p->Dropped.load(), 1u);
        EXPECT_EQ(f.p->Queued.load(), 10);
        // An interactive frame evicts the oldest bulk frame (1) instead, so the drain starts with
        // 12 and continues with 2 to 10.
        f.inter(12);
        EXPECT_EQ(f.p->Dropped.load(), 2u);
        EXPECT_EQ(f.p->Queued.load(), 10);
        EXPECT_EQ(f.drain(), (std::vector<uint8_t>{12, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    }
    {
        fixture f;
        for (uint8_t i = 1; i <= 10; ++i) f.inter(i);
        // With no bulk frame to evict, the oldest interactive frame (1) gives way to 11, and bulk
        // 12 is refused outright.
        f.inter(11);
        f.bulk(12);
        EXPECT_EQ(f.p->Dropped.load(), 2u);
        EXPECT_EQ(f.drain(), (std::vector<uint8_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

TEST(Pacer, StaleFramesDroppedAtPop) {
    fixture f;
    f.bulk(1);
    f.t += 1s;
    f.bulk(2);
    f.t += 1s;
    f.bulk(3);
    f.t += 2s;  // 1 waited 4 s, 2 exactly 3 s, 3 2 s
    // Age is checked at pop, and only a wait of more than 3 s drops a frame, so frame 2 at exactly
    // 3 s still goes out.
    EXPECT_EQ(f.drain(), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(f.p->Dropped.load(), 1u);
}

TEST(Pacer, BackoffAndRecoverySteps) {
    fixture f;
    std::vector<int64_t> up;
    for (int i = 0; i < 5; ++i) {
        f.p->backoff();
        up.push_back(f.p->factorNow());
    }
    // Each backoff multiplies the factor by 1.5 up to the 4000 cap: 1000, 1500, 2250, 3375, then
    // 5062 is capped to 4000.
    EXPECT_EQ(up, (std::vector<int64_t>{1500, 2250, 3375, 4000, 4000}));
    std::vector<int64_t> down;
    for (int i = 0; i < 3; ++i) {
        f.p->recover();
        down.push_back(f.p->factorNow());
    }
    // Each recover takes 5 % off, rounded down: 4000 × 0.95 = 3800, then 3610, then 3429.5 becomes
    // 3429.
    EXPECT_EQ(down, (std::vector<int64_t>{3800, 3610, 3429}));
    for (int i = 0; i < 100; ++i) f.p->recover();
    // Repeated recovery stops at the floor of 1000.
    EXPECT_EQ(f.p->factorNow(), 1000);
}

// The sending loop: writes in order, waits the cost after each frame, and lowers the
// factor only for frames sent more than 5 s after the last busy notice.
TEST(Pacer, RunPacesAndRecovers) {
    fixture f;
    for (int i = 0; i < 5; ++i) f.p->backoff();  // factor 4000 at time t
    const auto slowCost = f.p->cost(40);         // a bare ACK is 40 bytes
    // The busy notice was dated at this t, because backoff reads the fake clock.
    const auto busyAt = f.t;
    f.startRun();
    EXPECT_TRUE(f.running);
    EXPECT_TRUE(f.written.empty());
    // Three frames: each wait is about 820 ms at factor 4000, so all go out within 5 s
    // of the notice and the factor stays.
    for (uint8_t i = 1; i <= 3; ++i) f.inter(i);
    f.poll();
    ASSERT_EQ(f.written.size(), 3u);
    // Each frame is followed by one wait at the factor-4000 cost, and three of these advance t by
    // less than 5 s.
    EXPECT_EQ(f.slept, (std::vector<std::chrono::nanoseconds>{slowCost, slowCost, slowCost}));
    EXPECT_EQ(f.factorAtWrite, (std::vector<int64_t>{4000, 4000, 4000}));
    EXPECT_EQ(f.p->factorNow(), 4000);
    // Later, each frame lowers it by 5 %.
    f.t = busyAt + 5s + 1ns;
    for (uint8_t i = 4; i <= 6; ++i) f.inter(i);
    f.poll();
    ASSERT_EQ(f.written.size(), 6u);
    // Three recoveries from 4000 give 3800, 3610 and then 3429.
    EXPECT_EQ(f.p->factorNow(), 3429);
    // The wait after the last frame is priced at the already lowered factor, so recovery comes
    // before the sleep.
    EXPECT_EQ(f.slept.back(), f.p->cost(40));
    std::vector<uint8_t> order;
    for (const auto& w : f.written) order.push_back(w[0]);
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // close ends the loop waiting in pop, and the handler in startRun records that.
    f.p->close();
    f.poll();
    EXPECT_FALSE(f.running);
}

TEST(Pacer, CloseEndsRunAndLaterPushes) {
    fixture f;
    f.startRun();
    EXPECT_TRUE(f.running);  // waiting in pop
    f.p->close();
    f.poll();
    EXPECT_FALSE(f.running);
    // After close, pushes are discarded silently: they are neither queued nor counted as dropped.
    f.bulk(1);
    f.inter(2);
    EXPECT_EQ(f.p->Queued.load(), 0);
    EXPECT_EQ(f.p->Dropped.load(), 0u);
    EXPECT_TRUE(f.written.empty());
}

TEST(Pacer, FailedWriteEndsRun) {
    fixture f;
    f.failWrites = true;
    f.startRun();
    f.inter(1);
    // The first write fails, so run ends without waiting out that frame's cost.
    f.poll();
    EXPECT_FALSE(f.running);
    EXPECT_TRUE(f.slept.empty());
    // The failed write does not close the pacer, so pushes still queue: 12 bulk frames fill the 10
    // slots and 2 are dropped.
    for (uint8_t i = 0; i < 12; ++i) f.bulk(i);
    f.poll();
    EXPECT_EQ(f.p->Queued.load(), 10);
    EXPECT_EQ(f.p->Dropped.load(), 2u);
}

// Pushes and busy notices from other threads while the loop sends: every frame is
// either written or counted as dropped, and the factor stays within its bounds.
TEST(Pacer, PushFromOtherThreads) {
    asio::io_context io;
    std::atomic<int> written{0};
    auto p = newPacer(io.get_executor(), 400, 60, [&](const bytes&) -> asio::awaitable<Status> {
        written.fetch_add(1);
        co_return Status{};
    });
    // Waits return at once, so the loop sends as fast as the pushers fill the queue.
    p->sleep = [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; };
    asio::co_spawn(io, p->run(), asio::detached);
    // The work guard keeps io.run going while the loop is suspended in pop on an empty queue.
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    constexpr int perThread = 2000;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 2; ++t)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Thread 0 pushes interactive ACKs and thread 1 pushes bulk frames, so eviction
                // between classes happens under contention.
                p->push(t == 0 ? tp::tcp(a, b, tp::ACK) : tp::tcp(a, b, tp::ACK, {}, 100),
                        bytes{static_cast<uint8_t>(i)});
                // These busy notices and recoveries race with the loop's own recovery after each
                // send.
                if (i % 50 == 0) p->backoff();
                if (i % 7 == 0) p->recover();
            }
        });
    for (auto& t : pushers) t.join();
    // Bounded wait for the loop to take what is still queued.
    for (int i = 0; i < 500 && p->Queued.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p->close();
    // Releasing the guard after close lets io.run return once the loop has ended, so join cannot
    // hang.
    work.reset();
    loop.join();
    EXPECT_EQ(p->Queued.load(), 0);
    // Every pushed frame is either written or counted in Dropped, so none vanishes without being
    // counted.
    EXPECT_EQ(written.load() + static_cast<int>(p->Dropped.load()), 2 * perThread);
    EXPECT_GE(p->factorNow(), 1000);
    EXPECT_LE(p->factorNow(), 4000);
}
