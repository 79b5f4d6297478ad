#pragma once

// The app runtime: the one io_context and the thread that runs it, a small pool for
// blocking calls, the group through which every long-running task is started, and the
// orderly stop. See docs/threading.md for the rules it enforces.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace tallwyn {

// Runs job on pool and resumes the awaiting coroutine on its own executor.
boost::asio::awaitable<void> offloadTo(boost::asio::thread_pool& pool, std::function<void()> job);

// How a component hands blocking work to the pool; the runtime provides it, tests may
// pass one that runs the job in place.
using offloadFn = std::function<boost::asio::awaitable<void>(std::function<void()>)>;

class runtime {
  public:
    using hookFn = std::function<boost::asio::awaitable<void>()>;

    static constexpr std::chrono::seconds taskEndWait{5};

    explicit runtime(int poolThreads = 2);
    ~runtime();
    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    bool onIoThread() const { return std::this_thread::get_id() == ioThread_.load(); }

    // Runs fn on the worker pool and resumes on the io thread with its result.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> runBlocking(F fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            std::function<void()> job = std::move(fn);
            co_await offloadTo(pool_, std::move(job));
        } else {
            std::optional<R> result;
            std::function<void()> job = [&result, &fn] { result.emplace(fn()); };
            co_await offloadTo(pool_, std::move(job));
            co_return std::move(*result);
        }
    }
    offloadFn offloader();

    // Starts a long-running task on the io thread. It is cancelled (terminal
    // cancellation) when the stop reaches it; an error it ends with is logged as
    // "name: cause". Safe from any thread.
    void spawn(std::string name, boost::asio::awaitable<Status> task);
    void spawn(std::string name, boost::asio::awaitable<void> task);
    // Tasks started and not yet ended (io thread only).
    size_t taskCount() const { return tasks_.size(); }

    // Stop hooks run one after another in the order added (leave the network, restore
    // the system proxy); close hooks run after them (close the helper's ports). Each
    // hook bounds its own time. Safe from any thread.
    void onStop(std::string name, hookFn hook);
    void onClose(std::string name, hookFn hook);

    // Asks for the orderly stop; safe from any thread, any number of times.
    void requestStop();
    bool stopping() const { return stopping_.load(); }
    // Called once the stop has finished, just before run returns (from the io thread).
    void onStopped(std::function<void()> f) { stopped_ = std::move(f); }

    // Runs the io thread on the calling thread until the stop has finished: hooks,
    // close hooks, tasks cancelled and awaited (up to taskEndWait), the log line
    // "exiting". Returns the exit status, 0.
    int run();

  private:
    struct task {
        std::string name;
        boost::asio::cancellation_signal cancel;
        bool cancelled = false;
    };
    void start(std::string name, boost::asio::awaitable<Status> body);
    void ended(uint64_t id, std::exception_ptr ep, const Status& st);
    boost::asio::awaitable<void> stopSequence();

    boost::asio::io_context io_{1};
    boost::asio::thread_pool pool_;
    std::atomic<std::thread::id> ioThread_{};
    std::atomic<bool> stopping_{false};
    std::function<void()> stopped_;

    // Touched only on the io thread.
    uint64_t nextTask_ = 0;
    std::map<uint64_t, std::unique_ptr<task>> tasks_;
    std::vector<std::pair<std::string, hookFn>> stopHooks_;
    std::vector<std::pair<std::string, hookFn>> closeHooks_;
    bool stopStarted_ = false;
};

}  // namespace tallwyn
