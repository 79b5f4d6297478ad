/*
 * Runs netHandshake against fakeBoard, a board double whose handshakeIO callbacks advance a
 * nanosecond counter instead of sleeping, serve scripted chunks from a queue and record every
 * write with the virtual time it happened. run() drives the coroutine to completion in its own
 * io_context, and each test then checks the result, the recorded writes and the final clock.
 * onCommand lets a test schedule answers relative to the moment the nth network-start command is
 * written, and readErrorAt and failWriteNumber inject port failures at chosen points.
 */
#include "lora/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

using namespace tallwyn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

bytes append(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The second byte stays 0 here, unlike resultData in the Improv tests, which sets it to the data
// length. Each string gets a one-byte length prefix. Passing a cmd other than cmdNetStart makes a
// result that the handshake has to skip.
bytes resultPacket(const std::vector<std::string>& strs, uint8_t cmd = cmdNetStart) {
    bytes d = {cmd, 0};
    for (const auto& s : strs) {
        d.push_back(static_cast<uint8_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return improvPacket(improvRPCResult, d);
}

// A board double on a fake clock: reads return scripted chunks when their time has
// come, or advance the clock by the whole wait when nothing is due.
struct fakeBoard {
    // Virtual time since the epoch set in io(), which sits 1000s after the steady_clock zero.
    nanoseconds now{0};
    // Chunks with their arrival times. read only looks at the front, so chunks must be added in
    // order of time.
    std::deque<std::pair<nanoseconds, bytes>> incoming;
    std::vector<std::pair<nanoseconds, bytes>> writes;
    // Called after each write with the number of commands written so far.
    std::function<void(int commands)> onCommand;
    // A read whose wait would reach this time fails, and the clock jumps to it.
    std::optional<nanoseconds> readErrorAt;
    int failWriteNumber = 0;  // 1-based; 0 never
    int commands = 0;

    void deliver(nanoseconds at, bytes b) { incoming.emplace_back(at, std::move(b)); }

    // The callbacks capture this, so the board must outlive the handshake; run() ensures that by
    // running it to the end in place.
    handshakeIO io() {
        handshakeIO h;
        const auto epoch = std::chrono::steady_clock::time_point{} + 1000s;
        h.now = [this, epoch] { return epoch + now; };
        h.sleep = [this](nanoseconds d) -> asio::awaitable<void> {
            now += d;
            co_return;
        };
        h.read = [this](std::span<uint8_t> buf,
                        nanoseconds wait) -> asio::awaitable<Result<size_t>> {
            // Checked before pending data, so a chunk that is already due is never delivered once
            // the wait reaches the error time.
            if (readErrorAt && now + wait >= *readErrorAt) {
                now = std::max(now, *readErrorAt);
                co_return fail("Input/output error");
            }
            // Nothing arrives within the wait: the whole wait passes and 0 bytes come back, which
            // is how a timeout looks to the handshake.
            if (incoming.empty() || incoming.front().first > now + wait) {
                now += wait;
                co_return size_t{0};
            }
            auto& [at, data] = incoming.front();
            // The clock moves forward to the chunk's arrival, never back.
            now = std::max(now, at);
            // A chunk larger than the buffer is handed out over several reads; the rest stays at
            // the front.
            size_t n = std::min(buf.size(), data.size());
            std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), buf.begin());
            data.erase(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
            if (data.empty()) incoming.pop_front();
            co_return n;
        };
        h.write = [this](byteView b) -> asio::awaitable<Status> {
            // failWriteNumber is the 1-based index of this write. The failed write is not
            // recorded, so writes ends with n-1 entries.
            if (static_cast<int>(writes.size()) + 1 == failWriteNumber)
                co_return fail("write error: broken pipe");
            writes.emplace_back(now, bytes(b.begin(), b.end()));
            // Only exact network-start commands count, not the leave frames written before them.
            if (bytes(b.begin(), b.end()) == improvNetStart()) {
                ++commands;
                if (onCommand) onCommand(commands);
            }
            co_return Status{};
        };
        return h;
    }

    Result<netStartInfo> run() {
        asio::io_context ctx;
        std::optional<Result<netStartInfo>> out;
        // An exception from the coroutine is rethrown out of ctx.run(); out.value() throws if the
        // handshake never completed.
        asio::co_spawn(ctx, netHandshake(io()), [&](std::exception_ptr e, Result<netStartInfo> r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        ctx.run();
        return out.value();
    }
};

const bytes leaveFrame = {0xC0, 0x00, 0x02, 0xC0};

}  // namespace

// The writes show five attempts 1650ms apart, each a leave frame followed 150ms later by the
// command. The clock ending at 8s or more means the handshake goes on waiting after the last
// command before it gives up.
TEST(Handshake, SilentBoardGetsFiveAttempts) {
    fakeBoard b;
    auto r = b.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, msgBoardNoAnswer);
    EXPECT_GE(b.now, 8s);
    std::vector<std::pair<nanoseconds, bytes>> want;
    for (auto at : {0ms, 1650ms, 3300ms, 4950ms, 6600ms}) {
        want.emplace_back(at, leaveFrame);
        want.emplace_back(at + 150ms, improvNetStart());
    }
    EXPECT_EQ(b.writes, want);
}

// Boot text and a stale SLIP frame before the answer, the answer split inside its
// header, and packets that must be ignored on the way.
TEST(Handshake, AnswerAfterNoise) {
    fakeBoard b;
    // The answer is only scheduled after the second command, so the first attempt times out. That
    // gives 4 writes, and the clock stops 250ms after the second command at 1650ms + 150ms.
    b.onCommand = [&](int n) {
        if (n != 2) return;
        // Boot text with a broken prefix, a stale SLIP frame, an error-state packet and a result
        // for another command all come before the real answer and must be passed over.
        bytes noise = append(text("ESP-ROM:esp32s3 boot\r\nIMPRO"), bytes{0xC0, 0x45, 0x00, 0xC0});
        noise = append(noise, improvPacket(improvErrorState, bytes{0x00}));
        noise = append(noise, resultPacket({"10.73.9.9"}, 0x01));
        bytes answer = resultPacket({"10.73.4.17", "alpha", "2", "412", "71"});
        // The answer is cut after its first 3 bytes, inside the header, and the rest arrives 50ms
        // later.
        b.deliver(b.now + 200ms, append(noise, bytes(answer.begin(), answer.begin() + 3)));
        b.deliver(b.now + 250ms, bytes(answer.begin() + 3, answer.end()));
    };
    auto r = b.run();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->IP, (ip4{10, 73, 4, 17}));
    EXPECT_EQ(r->Node, "alpha");
    EXPECT_EQ(r->Proto, "2");
    EXPECT_EQ(r->AirFullMs, 412);
    EXPECT_EQ(r->AirSmallMs, 71);
    EXPECT_EQ(b.writes.size(), 4u);
    EXPECT_EQ(b.now, 1800ms + 250ms);
}

TEST(Handshake, Failures) {
    struct Case {
        const char* name;
        bytes answer;
        std::string msg;
    } cases[] = {
        {"refusal", improvPacket(improvErrorState, bytes{0x03}), msgBoardRefused},
        {"protocol 3", resultPacket({"10.73.1.2", "n", "3"}),
         "board speaks network protocol \"3\", this Tallwyn Link speaks 1-2: update one of them"},
        {"bad address", resultPacket({"10.73.0.2", "n", "2"}), "unexpected address \"10.73.0.2\""},
        {"short", resultPacket({"10.73.1.2"}), "short result"},
    };
    for (const auto& c : cases) {
        fakeBoard b;
        // Delivered at 160ms, just after the first command at 150ms. The 2 writes show each
        // failure ends the handshake with no retry.
        b.deliver(160ms, c.answer);
        auto r = b.run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().msg, c.msg) << c.name;
        EXPECT_EQ(b.writes.size(), 2u) << c.name;
    }
}

TEST(Handshake, PortErrorsEndIt) {
    {
        fakeBoard b;
        // By 2s the second attempt (leave frame at 1650ms, command at 1800ms) has been written, so
        // 4 writes are expected.
        b.readErrorAt = 2s;
        auto r = b.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, "Input/output error");
        EXPECT_EQ(b.writes.size(), 4u);
    }
    // Write 1 is the first leave frame, 2 the first command and 4 the second command.
    for (int n : {1, 2, 4}) {
        fakeBoard b;
        b.failWriteNumber = n;
        auto r = b.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().msg, "write error: broken pipe");
        EXPECT_EQ(b.writes.size(), static_cast<size_t>(n - 1))
            << "nothing written after the failure";
    }
}
