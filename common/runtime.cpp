/*
 * Runs long-lived coroutines on one io_context, driven by the thread that calls run, and hands
 * blocking jobs to a thread pool. Tasks, hooks and the stop flag are kept on the io thread, so the
 * public calls dispatch or post their work there. A stop runs the stop hooks, then the close
 * hooks, then cancels every task and polls until the tasks end or the wait runs out, and only then
 * stops the io_context.
 */
#include "common/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"

namespace tallwyn {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> offloadTo(asio::thread_pool& pool, std::function<void()> job) {
    auto ex = co_await asio::this_coro::executor;
    // The job runs on the pool; its completion is posted back to the awaiting
    // coroutine's executor, so the caller resumes where it was.
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, ex](auto handler, std::function<void()> j) {
            asio::post(pool, [j = std::move(j), ex, h = std::move(handler)]() mutable {
                j();
                asio::post(ex, std::move(h));
            });
        },
        asio::use_awaitable, std::move(job));
    co_await std::move(op);
}

// There is always at least one pool thread: a count of 0 or below gives a pool of one.
runtime::runtime(int poolThreads) : pool_(static_cast<size_t>(poolThreads < 1 ? 1 : poolThreads)) {}

runtime::~runtime() {
    // Pool threads are stopped and joined before the members go away; queued jobs that have not
    // started may never run.
    pool_.stop();
    pool_.join();
}

offloadFn runtime::offloader() {
    // The function captures this, so it must not be called after the runtime is destroyed.
    return [this](std::function<void()> job) { return offloadTo(pool_, std::move(job)); };
}

void runtime::spawn(std::string name, asio::awaitable<Status> body) {
    // The work is handed to the io thread so that tasks_ is only touched there.
    asio::dispatch(io_, [this, name = std::move(name), body = std::move(body)]() mutable {
        start(std::move(name), std::move(body));
    });
}

namespace {
asio::awaitable<Status> asStatus(asio::awaitable<void> body) {
    // A void body can fail only by throwing; otherwise it always ends with success.
    co_await std::move(body);
    co_return Status{};
}
}  // namespace

void runtime::spawn(std::string name, asio::awaitable<void> body) {
    spawn(std::move(name), asStatus(std::move(body)));
}

void runtime::start(std::string name, asio::awaitable<Status> body) {
    uint64_t id = nextTask_++;
    auto t = std::make_unique<task>();
    t->name = std::move(name);
    auto slot = t->cancel.slot();
    tasks_.emplace(id, std::move(t));
    asio::co_spawn(io_, std::move(body),
                   asio::bind_cancellation_slot(
                       slot, [this, id](std::exception_ptr ep, Status st) { ended(id, ep, st); }));
    // A task started while stopping is cancelled at once: nothing new may outlive the stop.
    if (stopStarted_) {
        auto& tk = *tasks_.at(id);
        tk.cancelled = true;
        tk.cancel.emit(asio::cancellation_type::terminal);
    }
}

void runtime::ended(uint64_t id, std::exception_ptr ep, const Status& st) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    std::string cause;
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
            cause = "unknown failure";
        }
    } else if (!st) {
        cause = st.error().msg;
    }
    // What a task reports after it was told to stop is the stop itself, not a failure.
    if (!cause.empty() && !it->second->cancelled) logLine(it->second->name + ": " + cause);
    tasks_.erase(it);
}

void runtime::onStop(std::string name, hookFn hook) {
    asio::dispatch(io_, [this, name = std::move(name), hook = std::move(hook)]() mutable {
        stopHooks_.emplace_back(std::move(name), std::move(hook));
    });
}

void runtime::onClose(std::string name, hookFn hook) {
    asio::dispatch(io_, [this, name = std::move(name), hook = std::move(hook)]() mutable {
        closeHooks_.emplace_back(std::move(name), std::move(hook));
    });
}

void runtime::requestStop() {
    // The flag is set before the post, so stopping() reads true on every thread at once, even
    // before the io thread starts the sequence.
    stopping_.store(true);
    asio::post(io_, [this] {
        if (stopStarted_) return;
        stopStarted_ = true;
        // The stop sequence itself is not in the task group: it is what ends the group.
        asio::co_spawn(io_, stopSequence(), [this](std::exception_ptr ep) {
            if (ep) logLine("stop: failed");
            logLine("exiting");
            if (stopped_) stopped_();
            // Stopping the io_context ends run despite its work guard.
            io_.stop();
        });
    });
}

asio::awaitable<void> runtime::stopSequence() {
    // Hooks added while an earlier one runs still get their turn, in order.
    for (size_t i = 0; i < stopHooks_.size(); ++i) {
        // The hook is copied, because a hook that adds another may grow the vector and move its
        // elements.
        auto hook = stopHooks_[i].second;
        co_await hook();
    }
    for (size_t i = 0; i < closeHooks_.size(); ++i) {
        auto hook = closeHooks_[i].second;
        co_await hook();
    }
    for (auto& [id, t] : tasks_) {
        t->cancelled = true;
        t->cancel.emit(asio::cancellation_type::terminal);
    }
    asio::steady_timer timer(io_);
    auto deadline = std::chrono::steady_clock::now() + taskEndWait;
    // ended erases tasks on the io thread while this coroutine sleeps; the 10 ms polling lasts at
    // most taskEndWait.
    while (!tasks_.empty() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (auto& [id, t] : tasks_) logLine("stop: task did not end: " + t->name);
}

int runtime::run() {
    ioThread_.store(std::this_thread::get_id());
    // The guard keeps run from returning when idle; only the stop sequence's io_.stop ends it.
    auto work = asio::make_work_guard(io_);
    io_.run();
    ioThread_.store(std::thread::id{});
    return 0;
}

}  // namespace tallwyn
