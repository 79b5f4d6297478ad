// The join flows over a simulated board, with a sharing double that records the switches.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/join.h"
#include "boardsim_process.h"
#include "memtun.h"
#include "tests/support/logcapture.h"

using namespace tallwyn;
using namespace std::chrono_literals;
using tallwyn::testsim::boardSim;
namespace asio = boost::asio;

namespace {

struct switches {
    // Records each sharing switch in call order, so a test can compare the whole sequence at once.
    std::vector<std::string> calls;
};

// Overrides only setShare and setUse, recording each as text and always succeeding.
class recordingSharing : public noSharing {
  public:
    explicit recordingSharing(switches& s) : s_(s) {}
    asio::awaitable<Status> setShare(bool on) override {
        s_.calls.push_back(on ? "share on" : "share off");
        co_return Status{};
    }
    asio::awaitable<Status> setUse(bool on) override {
        s_.calls.push_back(on ? "use on" : "use off");
        co_return Status{};
    }

  private:
    switches& s_;
};

class JoinFlow : public ::testing::Test {
  protected:
    asio::io_context io;
    asio::thread_pool pool{2};
    server srv{io, "test", {}, {}, false};
    netLink link{srv, realNetOps(io, pool)};
    switches sw;
    int pauses = 0;
    bool tunClosed = false;
    tallwyn::testing::logCapture logs;

    void SetUp() override {
        link.ops.isElevated = [] { return true; };
        // By default adapter creation fails, so any test that reaches the adapter step must
        // replace createTun to get past it.
        link.ops.createTun =
            [](asio::any_io_executor) -> Result<std::unique_ptr<platform::tunDevice>> {
            return fail("no adapter in this test");
        };
        link.ops.makeSharing = [this](netBridge&) -> std::unique_ptr<netSharing> {
            return std::make_unique<recordingSharing>(sw);
        };
    }
    // Every test ends with a leave, so a board joined during the test is released before the
    // fixture is destroyed.
    void TearDown() override { run(link.netLeave("left")); }

    void run(asio::awaitable<void> op) {
        bool done = false;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        // At most 2000 slices of 10 ms, about 20 s. The ASSERT fails the test if op has not ended
        // by then.
        for (int i = 0; i < 2000 && !done; ++i) {
            io.restart();
            io.run_for(10ms);
        }
        ASSERT_TRUE(done);
    }
    // A pause that counts and, on the given pause, lets a gateway be heard.
    pauseFn pauseHearingAt(int at) {
        // Every pause is expected to last 2 s. On pause number `at` the gateway is marked as
        // heard, so the flow's next check finds it. With at = 0 nothing matches, because the
        // counter starts at 1.
        return [this, at](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            EXPECT_EQ(d, std::chrono::nanoseconds(2s));
            if (++pauses == at) link.current()->seenGW.set({10, 73, 9, 9});
            co_return;
        };
    }
};

}  // namespace

TEST_F(JoinFlow, FailedJoinNeitherSharesNorWaits) {
    link.ops.listPorts = [] { return Result<std::vector<portInfo>>(std::vector<portInfo>{}); };
    // With no ports listed the join fails before any board is opened, and the flow neither
    // switches sharing nor pauses even though both flags are true.
    run(joinNetworkWith(link, true, true, pauseHearingAt(0)));
    EXPECT_TRUE(sw.calls.empty());
    EXPECT_EQ(pauses, 0);
    const std::string log = logs.text();
    EXPECT_NE(log.find("LoRa network: no Tallwyn board found: plug one in over USB"),
              std::string::npos);
    EXPECT_NE(log.find("use shared internet: no gateway heard"), std::string::npos);
    EXPECT_EQ(link.netStatus().error, "no Tallwyn board found: plug one in over USB");
}

TEST_F(JoinFlow, SharesThenUsesTheGatewayHeardOnTheThirdPoll) {
    boardSim sim({"-time-factor", "0", "10.73.1.1"});
    const std::string pty = sim.board(1, "pty");
    // The only USB port listed is the simulated board's pseudo-terminal, so that is the one the
    // join picks.
    link.ops.listPorts = [pty] {
        portInfo p;
        p.Name = pty;
        p.IsUSB = true;
        return Result<std::vector<portInfo>>(std::vector<portInfo>{p});
    };
    link.ops.createTun =
        [this](asio::any_io_executor ex) -> Result<std::unique_ptr<platform::tunDevice>> {
        return std::make_unique<testsim::memTun>(ex, tunClosed);
    };
    link.ops.configureAdapter = [](const std::string&, const ip4&) { return Status{}; };
    // The gateway appears on the second pause, so it is found by the third check: one before any
    // pause and one after each of the two pauses.
    run(joinNetworkWith(link, true, true, pauseHearingAt(2)));
    EXPECT_EQ(sw.calls, (std::vector<std::string>{"share on", "use on"}));
    EXPECT_EQ(pauses, 2);
}
