// The pacer and the gateway record on their default clocks while the wall clock is
// stepped (an NTP correction, a user changing the time). The step is made real for this
// process by wrapping clock_gettime, so the components' own clocks see it.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>

#include "lora/pacer.h"
#include "packets.h"
#include "sharing/netshare.h"

namespace {
std::atomic<long> wallOffset{0};
}  // namespace

// Every clock reading of this test process passes through here; only the wall clock is
// moved, the monotonic clocks are read straight from the kernel.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    int r = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
    if (r == 0 && id == CLOCK_REALTIME) ts->tv_sec += wallOffset.load();
    return r;
}

using namespace tallwyn;
namespace asio = boost::asio;
namespace tp = tallwyn::testpkt;
using namespace std::chrono_literals;

namespace {

struct wallStep {
    explicit wallStep(long seconds) {
        auto before = std::chrono::system_clock::now();
        wallOffset.store(seconds);
        // Proves the step is seen at all; without it the tests below would pass vacuously.
        EXPECT_GE(std::chrono::system_clock::now() - before, std::chrono::seconds(seconds) - 1s);
    }
    ~wallStep() { wallOffset.store(0); }
};

const ip4 a{10, 73, 1, 1};
const ip4 b{10, 73, 1, 2};

}  // namespace

TEST(WallClockStep, PacerKeepsQueueAndFactor) {
    asio::io_context io;
    std::vector<bytes> written;
    auto p = newPacer(io.get_executor(), 400, 60, [&](const bytes& f) -> asio::awaitable<Status> {
        written.push_back(f);
        co_return Status{};
    });
    p->sleep = [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; };
    p->backoff();
    p->push(tp::tcp(a, b, tp::ACK, {}, 100), bytes{1});
    p->push(tp::tcp(a, b, tp::ACK), bytes{2});

    wallStep step(3600);
    bool ended = false;
    asio::co_spawn(io, p->run(), [&](std::exception_ptr) { ended = true; });
    io.poll();
    // Neither frame has waited 3 s, and no quiet spell of 5 s has passed since the
    // busy notice, whatever the wall clock says.
    EXPECT_EQ(written, (std::vector<bytes>{{2}, {1}}));
    EXPECT_EQ(p->Dropped.load(), 0u);
    EXPECT_EQ(p->factorNow(), 1500);
    p->close();
    io.poll();
    EXPECT_TRUE(ended);
}

TEST(WallClockStep, GatewayHeardByElapsedTime) {
    gwSeen g;
    g.set({10, 73, 4, 4});
    {
        wallStep forward(200);
        EXPECT_TRUE(g.get().heard);
    }
    g.set({10, 73, 4, 4});
    wallStep back(-3600);
    EXPECT_TRUE(g.get().heard);
}

#endif
