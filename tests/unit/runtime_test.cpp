#include "common/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "tests/support/logcapture.h"

using namespace tallwyn;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The log's lines without their time stamps.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        // "YYYY/MM/DD HH:MM:SS.uuuuuu " is 27 characters.
        out.push_back(line.size() > 27 ? line.substr(27) : line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Coroutine lambdas must not capture: the lambda object is gone before the coroutine
// runs. These take what they need as parameters, which live in the coroutine frame.

// Waits until cancelled, then ends with what a cancelled operation reports.
asio::awaitable<Status> waitForCancel() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail("wait ended: " + ec.message());
}
asio::awaitable<Status> failWith(std::string msg) {
    co_return fail(std::move(msg));
}
asio::awaitable<void> throwWith(std::string msg) {
    throw std::runtime_error(msg);
    co_return;
}
asio::awaitable<Status> succeed() {
    co_return Status{};
}
asio::awaitable<void> note(std::vector<std::string>* order, std::string what) {
    order->push_back(std::move(what));
    co_return;
}
asio::awaitable<Status> noteWhenCancelled(std::vector<std::string>* order, std::string what) {
    auto st = co_await waitForCancel();
    order->push_back(std::move(what));
    co_return st;
}
// Takes a while, as leaving the network does; the next hook waits for it. It also adds
// a hook while the stop runs.
asio::awaitable<void> leaveSlowly(runtime* rt, std::vector<std::string>* order) {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    order->push_back("leave network");
    rt->onStop("late", [order] { return note(order, "late"); });
}

struct blockingProbe {
    std::thread::id ioThread, jobThread, resumedOn;
    int got = 0;
    bool secondOffIo = false;
};
asio::awaitable<void> useThePool(runtime* rt, blockingProbe* p) {
    p->ioThread = std::this_thread::get_id();
    p->got = co_await rt->runBlocking([p] {
        p->jobThread = std::this_thread::get_id();
        std::this_thread::sleep_for(20ms);
        return 42;
    });
    p->resumedOn = std::this_thread::get_id();
    co_await rt->runBlocking([p, rt] { p->secondOffIo = !rt->onIoThread(); });
    rt->requestStop();
}

// Runs rt on a thread of its own; the destructor asks for the stop and joins.
struct running {
    runtime& rt;
    int status = -1;
    std::thread thread;
    explicit running(runtime& r) : rt(r), thread([this] { status = rt.run(); }) {}
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~running() {
        rt.requestStop();
        join();
    }
};

}  // namespace

// How a task's end is reported: errors and exceptions as "name: cause", success and
// anything after the task was told to stop not at all.
TEST(Runtime, TaskFailuresAreLoggedByName) {
    tallwyn::testing::logCapture log;
    runtime rt;
    rt.spawn("board reader", failWith("board disconnected: end of file"));
    rt.spawn("proxy", throwWith("bad proxy state"));
    rt.spawn("quiet", succeed());
    rt.spawn("until stop", waitForCancel());
    {
        running r(rt);
        ASSERT_TRUE(log.waitFor("proxy: bad proxy state"));
        ASSERT_TRUE(log.waitFor("board reader: board disconnected: end of file"));
    }
    auto lines = messages(log.text());
    EXPECT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines.back(), "exiting");
    EXPECT_EQ(log.text().find("until stop"), std::string::npos);
    EXPECT_EQ(log.text().find("quiet"), std::string::npos);
}

// The stop runs the stop hooks in order, then the close hooks, then ends the tasks, and
// "exiting" is the last line. A hook added by an earlier hook still runs.
TEST(Runtime, OrderlyStop) {
    tallwyn::testing::logCapture log;
    runtime rt;
    std::vector<std::string> order;
    rt.onClose("ports", [&order] { return note(&order, "close ports"); });
    rt.onStop("network", [&rt, &order] { return leaveSlowly(&rt, &order); });
    rt.onStop("proxy", [&order] { return note(&order, "restore proxy"); });
    rt.spawn("pump", noteWhenCancelled(&order, "pump ended"));
    running r(rt);
    rt.requestStop();
    rt.requestStop();  // a second request changes nothing
    r.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"leave network", "restore proxy", "late",
                                               "close ports", "pump ended"}));
    EXPECT_EQ(messages(log.text()), std::vector<std::string>{"exiting"});
}

// A blocking call leaves the io thread and the caller resumes on it with the result; a
// task started while stopping is cancelled at once.
TEST(Runtime, BlockingCallsRunOnThePool) {
    tallwyn::testing::logCapture log;
    runtime rt;
    blockingProbe p;
    rt.spawn("lister", useThePool(&rt, &p));
    std::vector<std::string> order;
    rt.onStop("spawn late", [&rt, &order] {
        rt.spawn("late", noteWhenCancelled(&order, "late task ended"));
        return note(&order, "hook");
    });
    running r(rt);
    r.join();
    EXPECT_EQ(p.got, 42);
    EXPECT_NE(p.jobThread, p.ioThread);
    EXPECT_NE(p.jobThread, std::thread::id{});
    EXPECT_EQ(p.resumedOn, p.ioThread);
    EXPECT_TRUE(p.secondOffIo);
    EXPECT_EQ(order, (std::vector<std::string>{"hook", "late task ended"}));
    EXPECT_EQ(messages(log.text()), std::vector<std::string>{"exiting"});
}
