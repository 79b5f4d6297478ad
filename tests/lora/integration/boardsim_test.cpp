/*
 * Drives the board simulator process through simPort connections and checks what arrives at each
 * board and the per-board counters the simulator reports. Each test starts its own boardSim with
 * options, opens each board's pseudo-terminal as a simPort, and handshakes every port with join
 * before writing SLIP frames. The tests then read frames back with deadlines and query counters
 * through stat, stats and await. They cover delivery, control frames, backlog limits, the radio's
 * size limit, losses on the air, and unplugging and replugging a board.
 */
#include <gtest/gtest.h>

#include "../packets.h"
#include "boardsim_process.h"
#include "sim_port.h"

using namespace tallwyn;
using namespace std::chrono_literals;
using tallwyn::testsim::boardSim;
using tallwyn::testsim::simPort;
namespace tp = tallwyn::testpkt;

namespace {

// With -boards 3 the tests expect board n to answer as 10.73.1.n, so frames addressed to B arrive
// on board 2.
const ip4 A{10, 73, 1, 1}, B{10, 73, 1, 2}, C{10, 73, 1, 3};

// ASSERT_TRUE inside a void helper only returns from the helper. A failed join therefore records a
// fatal failure but does not stop the calling test by itself.
void join(simPort& p) {
    auto r = p.handshake();
    ASSERT_TRUE(r) << r.error().msg;
}

}  // namespace

// Three boards on an instant channel: unicast, ctlSendTo, broadcast, keepalive, leave.
TEST(BoardSimulator, CarriesFramesBetweenBoards) {
    // Time factor 0 lets frames pass without waiting for air time. Contrast time factor 1 in
    // BusyNoticesAndUnplug, where the backlog is meant to fill.
    boardSim sim({"-time-factor", "0", "-boards", "3"});
    simPort a(sim.board(1, "pty")), b(sim.board(2, "pty")), c(sim.board(3, "pty"));
    join(a);
    join(b);
    join(c);

    bytes toB = tp::udp(A, B, 1000, 2000, 30);
    // A bare packet with no header is routed by its destination address, so only board 2 gets it.
    a.write(slipEncode(toB));
    auto got = b.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<bytes>{toB});

    bytes internet = tp::udp(A, {8, 8, 8, 8}, 1000, 53, 10);
    a.write(slipEncode(sendToFrame(nodeOf(C), internet)));
    got = c.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<bytes>{internet}) << "delivered without the header";

    bytes bcast = tp::udp(C, {10, 73, 255, 255}, 47330, 47330, 12);
    c.write(slipEncode(bcast));
    for (simPort* p : {&a, &b}) {
        got = p->frames(1, 2s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::vector<bytes>{bcast});
    }

    // The counter is read first so the check counts only this frame, whatever was dropped before.
    // await is given the expected value as text, and its result is compared with the same text.
    const int droppedBefore = sim.stat(1, "dropped");
    a.write(slipEncode(tp::udp(A, {10, 73, 9, 9}, 1, 2, 5)));  // nobody there
    EXPECT_EQ(sim.await(1, "dropped", std::to_string(droppedBefore + 1)),
              std::to_string(droppedBefore + 1));
    a.write(slipEncode(ctlKeepalive));
    got = a.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<bytes>{bytes(ctlAck.begin(), ctlAck.end())});
    // The receive counts add up from above: board 2 got toB and the broadcast, and board 3 got
    // only the sendTo packet. The one ack answers the keepalive.
    EXPECT_EQ(sim.stat(1, "sent"), 3);
    EXPECT_EQ(sim.stat(1, "acks"), 1);
    EXPECT_EQ(sim.stat(2, "received"), 2);
    EXPECT_EQ(sim.stat(3, "received"), 1);

    // A board that has left network mode gets nothing more.
    b.write(slipEncode(ctlLeave));
    EXPECT_EQ(sim.await(2, "mode", "improv"), "improv");
    a.write(slipEncode(toB));
    // frames succeeds with an empty list when the limit passes without a frame. The emptiness
    // check, not the ASSERT, is what proves board 2 got nothing.
    got = b.frames(1, 300ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST(BoardSimulator, MutedAcks) {
    // The option ack=no on board 1 stops keepalive acks. The keepalives counter then shows the
    // frame still reached the board, and set 1 ack=yes switches acks back on while the simulator
    // runs.
    boardSim sim({"-time-factor", "0", "10.73.1.1,ack=no"});
    simPort a(sim.board(1, "pty"));
    join(a);
    a.write(slipEncode(ctlKeepalive));
    auto got = a.frames(1, 300ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(sim.await(1, "keepalives", "1"), "1");
    ASSERT_EQ(sim.command("set 1 ack=yes"), "ok");
    a.write(slipEncode(ctlKeepalive));
    got = a.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
}

// In real time a burst fills the board's backlog: busy notices come back, and the
// frames still arrive in order.
TEST(BoardSimulator, BusyNoticesAndUnplug) {
    // Board 1 gets air times of 600 and 300 ms. At time factor 1 the -busy and -queue options are
    // expected to yield two busy notices for a burst of four frames.
    boardSim sim({"-time-factor", "1", "-busy", "3", "-queue", "8", "10.73.1.1,full=600,small=300",
                  "10.73.1.2"});
    simPort a(sim.board(1, "pty")), b(sim.board(2, "pty"));
    join(a);
    join(b);
    std::vector<bytes> sent;
    // The four frames are joined into one write so they reach the board together instead of being
    // spaced out by the test.
    bytes burst;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(tp::udp(A, B, static_cast<uint16_t>(1000 + i), 2000, 20));
        bytes f = slipEncode(sent.back());
        burst.insert(burst.end(), f.begin(), f.end());
    }
    a.write(burst);
    auto notices = a.frames(2, 2s);
    ASSERT_TRUE(notices);
    ASSERT_EQ(notices->size(), 2u);
    for (const auto& n : *notices) {
        // Each notice is three bytes: a zero byte, the busy code, and a third byte this test does
        // not check.
        ASSERT_EQ(n.size(), 3u);
        EXPECT_EQ(n[0], 0x00);
        EXPECT_EQ(n[1], ctlBusy);
    }
    // The 8 s limit leaves room for four frames sent at real air times of hundreds of milliseconds
    // each.
    auto got = b.frames(4, 8s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    EXPECT_EQ(sim.stat(1, "busy"), 2);

    ASSERT_EQ(sim.command("unplug 2"), "ok");
    auto after = b.frames(1, 1s);
    // Once the board is unplugged, frames returns the read error instead of an empty list.
    EXPECT_FALSE(after) << "reading an unplugged board fails";
    EXPECT_EQ(sim.stats(2)["mode"], "unplugged");
}

// What the bridge tests lean on: the radio's size limit, a re-entry command in network
// mode, losses on the air, and a board plugged in again.
TEST(BoardSimulator, SizeLimitReentryLossAndReplug) {
    boardSim sim({"-time-factor", "0", "-boards", "2"});
    simPort a(sim.board(1, "pty")), b(sim.board(2, "pty"));
    join(a);
    join(b);

    // 247 bytes is the largest packet the radio carries, and 248 is one over it.
    const bytes fits = tp::sized(B, 247), tooBig = tp::sized(B, 248);
    a.write(slipEncode(tooBig));
    // Wrapping the packet with a sendTo header does not get round the limit, so both oversized
    // forms count toward dropped == 2.
    a.write(slipEncode(sendToFrame(nodeOf(B), tooBig)));
    a.write(slipEncode(fits));
    auto got = b.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<bytes>{fits});
    EXPECT_EQ(sim.stat(1, "dropped"), 2);
    EXPECT_EQ(sim.stat(1, "sent"), 1);

    // The command is answered and the frame that follows it is not counted as damaged.
    a.write(improvNetStart());
    a.write(slipEncode(ctlKeepalive));
    EXPECT_EQ(sim.await(1, "keepalives", "1"), "1");
    EXPECT_EQ(sim.stat(1, "starts"), 2);
    EXPECT_EQ(sim.stat(1, "dropped"), 2);

    // A share of 1 loses every frame. The lost counter is kept by the receiving board, and
    // received stays at the single frame from before.
    ASSERT_EQ(sim.command("loss 1"), "ok");
    a.write(slipEncode(fits));
    EXPECT_EQ(sim.await(2, "lost", "1"), "1");
    EXPECT_EQ(sim.stat(2, "received"), 1);
    // 2 lies outside 0 to 1, so it is rejected with the usage text.
    EXPECT_EQ(sim.command("loss 2"), "error usage: loss SHARE (0 to 1)");
    ASSERT_EQ(sim.command("loss 0"), "ok");

    ASSERT_EQ(sim.command("unplug 2"), "ok");
    // plug answers "ok pty=" followed by the new pseudo-terminal path. substr(7) skips those 7
    // characters to leave just the path.
    const std::string plugged = sim.command("plug 2");
    ASSERT_EQ(plugged.rfind("ok pty=/dev/pts/", 0), 0u) << plugged;
    // A board plugged in again starts in improv mode, so it needs a fresh handshake before it
    // carries traffic.
    EXPECT_EQ(sim.stats(2)["mode"], "improv");
    EXPECT_EQ(sim.command("plug 2"), "error board 2 is plugged in");
    simPort again(plugged.substr(7));
    join(again);
    a.write(slipEncode(fits));
    got = again.frames(1, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<bytes>{fits});
}
