/*
 * Runs the board handshake through simPort against simulated boards set up by option strings. It
 * checks the start information returned, the simulator's mode and counters afterward, and the
 * exact messages for refusal, protocol mismatch, silence and an unplugged board.
 */
#include <gtest/gtest.h>

#include "boardsim_process.h"
#include "sim_port.h"

using namespace tallwyn;
using tallwyn::testsim::boardSim;
using tallwyn::testsim::simPort;

TEST(HandshakeWithSimulator, Success) {
    // The options map onto the result: name gives Node, proto gives Proto, and full and small give
    // AirFullMs and AirSmallMs.
    boardSim sim({"-time-factor", "0", "10.73.4.17,name=alpha,proto=2,full=412,small=71"});
    simPort port(sim.board(1, "pty"));
    auto r = port.handshake();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->IP, (ip4{10, 73, 4, 17}));
    EXPECT_EQ(r->Node, "alpha");
    EXPECT_EQ(r->Proto, "2");
    EXPECT_EQ(r->AirFullMs, 412);
    EXPECT_EQ(r->AirSmallMs, 71);
    auto st = sim.stats(1);
    EXPECT_EQ(st["mode"], "network");
    EXPECT_EQ(st["starts"], "1");
    // A successful handshake still counts one leave, because each start command follows a leave
    // frame.
    EXPECT_EQ(st["leaves"], "1");
}

// A stale frame and boot text ahead of the answer, which comes only on the second try.
TEST(HandshakeWithSimulator, NoiseBeforeTheAnswer) {
    // after=2 makes the board answer only the second start, so starts ends at 2.
    boardSim sim(
        {"-time-factor", "0", "10.73.2.9,boot=ESP-ROM:esp32s3\\r\\nboot: ok\\r\\n,after=2"});
    simPort port(sim.board(1, "pty"));
    // The injected bytes sit on the port ahead of the handshake, which has to read past them.
    ASSERT_EQ(sim.command("inject 1 C0450000C0DEADC0"), "ok");
    auto r = port.handshake();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->IP, (ip4{10, 73, 2, 9}));
    EXPECT_EQ(r->Node, "sim-2-9");
    EXPECT_EQ(sim.stat(1, "starts"), 2);
}

TEST(HandshakeWithSimulator, Refusals) {
    struct Case {
        std::string board;
        std::string msg;
    } cases[] = {
        {"10.73.1.2,answer=refuse,code=3",
         "the board refused network mode (file transfer bridge on?)"},
        {"10.73.1.2,proto=3",
         "board speaks network protocol \"3\", this Tallwyn Link speaks 1-2: update one of them"},
    };
    for (const auto& c : cases) {
        boardSim sim({"-time-factor", "0", c.board});
        simPort port(sim.board(1, "pty"));
        auto r = port.handshake();
        ASSERT_FALSE(r) << c.board;
        EXPECT_EQ(r.error().msg, c.msg);
    }
}

TEST(HandshakeWithSimulator, MuteBoard) {
    boardSim sim({"-time-factor", "0", "10.73.1.2,answer=mute"});
    simPort port(sim.board(1, "pty"));
    auto start = std::chrono::steady_clock::now();
    auto r = port.handshake();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg,
              "the board did not answer: update its firmware (needs LoRa network support)");
    // The handshake keeps trying for at least 8 s before it reports silence.
    EXPECT_GE(took, std::chrono::seconds(8));
    int starts = sim.stat(1, "starts");
    EXPECT_GE(starts, 1);
    // Any count from 1 to 5 is accepted, so the test does not depend on the exact spacing of
    // retries.
    EXPECT_LE(starts, 5);
    EXPECT_EQ(sim.stat(1, "leaves"), starts) << "every command follows a leave frame";
}

TEST(HandshakeWithSimulator, UnpluggedBoardIsAReadError) {
    boardSim sim({"-time-factor", "0", "10.73.1.2,answer=mute"});
    simPort port(sim.board(1, "pty"));
    // Unplugging before the handshake makes its first read fail, and that read error's text
    // becomes the message.
    ASSERT_EQ(sim.command("unplug 1"), "ok");
    auto r = port.handshake();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Input/output error");
}
