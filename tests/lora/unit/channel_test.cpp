#include "tools/boardsim/channel.h"

#include <gtest/gtest.h>

using namespace tallwyn::boardsim;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The simulated radio serves frames in the order they reach the boards, whichever board
// sends them, and a frame waits only for the air of the frames ahead of it.
TEST(Channel, ServesInArrivalOrderWithoutAddedWaits) {
    struct step {
        nanoseconds at;     // when the frame reaches its board
        int64_t len;        // packet length
        nanoseconds start;  // expected on the air from
        nanoseconds end;    // to
    };
    const auto bulk = airtimeOf(230, 400, 60), ping = airtimeOf(84, 400, 60),
               ack = airtimeOf(52, 400, 60);
    const step steps[] = {
        {0ms, 230, 0ms, bulk},                        // idle: on the air at once
        {100ms, 84, bulk, bulk + ping},               // another board's reply queues
        {150ms, 52, bulk + ping, bulk + ping + ack},  // and the next behind it
        {bulk + ping + ack + 1s, 84, bulk + ping + ack + 1s, bulk + ping + ack + 1s + ping},
    };
    channelModel ch(1.0);
    const auto t0 = channelModel::clock::time_point{} + 1000s;
    for (const auto& s : steps) {
        auto end = ch.submit(t0 + s.at, airtimeOf(s.len, 400, 60));
        EXPECT_EQ(ch.lastStart() - t0, s.start) << "frame at " << s.at.count();
        EXPECT_EQ(end - t0, s.end) << "frame at " << s.at.count();
    }
}

TEST(Channel, AirtimeAndTimeFactor) {
    EXPECT_EQ(airtimeOf(10, 400, 60), 60ms);
    EXPECT_EQ(airtimeOf(24, 400, 60), 60ms);
    EXPECT_EQ(airtimeOf(247, 400, 60), 400ms);
    EXPECT_EQ(airtimeOf(84, 400, 60), nanoseconds(60'000'000 + 60LL * 340'000'000 / 223));

    channelModel half(0.5), instant(0);
    const auto t0 = channelModel::clock::time_point{} + 1000s;
    EXPECT_EQ(half.submit(t0, 400ms) - t0, 200ms);
    EXPECT_EQ(half.submit(t0, 400ms) - t0, 400ms);
    EXPECT_EQ(instant.submit(t0, 400ms), t0);
}
