#include "app/trayhost.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "app/autostart.h"
#include "common/log.h"
#include "pageserver/server.h"

namespace tallwyn {

namespace asio = boost::asio;

namespace {

// A job for the worker pool that logs a failure instead of losing it.
std::function<void()> guarded(const std::string& what, std::function<void()> job) {
    return [what, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            logLine(what + " failed: " + e.what());
        }
    };
}

// A pass on the worker pool, then a pause on the network thread's timer, for as long as
// the process lives (its owner ends with the process).
struct repeater : std::enable_shared_from_this<repeater> {
    repeater(asio::io_context& io, asio::thread_pool& pool, std::chrono::milliseconds pause,
             std::function<void()> pass)
        : timer(io), pool(pool), pause(pause), pass(guarded("tray refresh", std::move(pass))) {}

    void runPass() {
        asio::post(pool, [self = shared_from_this()] {
            self->pass();
            self->timer.expires_after(self->pause);
            self->timer.async_wait([self](boost::system::error_code ec) {
                if (!ec) self->runPass();
            });
        });
    }

    asio::steady_timer timer;
    asio::thread_pool& pool;
    std::chrono::milliseconds pause;
    std::function<void()> pass;
};

}  // namespace

Status runTrayMode(server& srv, asio::io_context& io, asio::thread_pool& pool,
                   asio::ip::tcp::acceptor& listener, trayStart start, trayNetwork net,
                   const runTrayFn& runTray) {
    if (!net.joinNetworkWith)
        net.joinNetworkWith = [](bool, bool) {
            logLine("LoRa network: joining is not available in this build");
        };
    if (!net.netLeave) net.netLeave = [](const std::string&) {};
    auto unavailable = [](bool) -> Status {
        return fail("joining is not available in this build");
    };
    if (!net.netSetShare) net.netSetShare = unavailable;
    if (!net.netSetUse) net.netSetUse = unavailable;

    trayCore core;
    core.netStatusNow = [&srv] { return srv.netStatusNow(); };
    core.netUseRoute = srv.netUseRoute;
    core.joinNetworkWith = net.joinNetworkWith;
    core.netLeave = net.netLeave;
    core.netSetShare = net.netSetShare;
    core.netSetUse = net.netSetUse;
    traySystemOps(core);
    core.closeListener = [&io, &listener] {
        // The listener belongs to the network thread; wait until it is closed, so the port
        // is free before this process goes.
        std::promise<void> closed;
        asio::post(io, [&] {
            boost::system::error_code ec;
            listener.close(ec);
            closed.set_value();
        });
        closed.get_future().wait_for(std::chrono::seconds(5));
    };
    core.autostartEnabled = [] { return autostartEnabled(); };
    core.setAutostart = [](bool on) { return setAutostart(on); };
    // The server's status is read on the network thread: it is replaced there, ahead of
    // the serving that is posted after it.
    core.installStatus = [&srv, &io](std::function<void(const std::string&, bool)> f) {
        asio::post(io, [&srv, f = std::move(f)] { srv.setStatus(f); });
    };
    core.serve = [&srv, &io, &listener](std::function<void(const Error&)> stopped) {
        asio::co_spawn(io, srv.serve(listener),
                       [stopped = std::move(stopped)](std::exception_ptr ep, Error e) {
                           if (ep) {
                               try {
                                   std::rethrow_exception(ep);
                               } catch (const std::exception& ex) {
                                   e = Error(ex.what());
                               }
                           }
                           stopped(e);
                       });
    };

    // Clicks are taken one after the other, as one click task would.
    auto clickStrand = asio::make_strand(pool.get_executor());
    trayTasks tasks;
    tasks.spawn = [&pool](const std::string& what, std::function<void()> job) {
        asio::post(pool, guarded(what, std::move(job)));
    };
    tasks.repeat = [&io, &pool](std::chrono::milliseconds pause, std::function<void()> pass) {
        std::make_shared<repeater>(io, pool, pause, std::move(pass))->runPass();
    };
    tasks.clicks = [clickStrand](std::function<void()> handler) {
        asio::post(clickStrand, guarded("tray click", std::move(handler)));
    };

    // Lives as long as the process: tasks on the pool may still touch it after the tray has
    // ended, and the process ends without stopping them one by one. Kept reachable from
    // this list so that it is never taken for a leak.
    static std::vector<std::unique_ptr<trayMenu>>* menus =
        new std::vector<std::unique_ptr<trayMenu>>;
    menus->push_back(
        std::make_unique<trayMenu>(std::move(core), std::move(tasks), std::move(start)));
    auto& menu = *menus->back();
    // Taken only once the tray is there: work that comes and goes on an io_context
    // nobody runs yet would leave it stopped for the caller's own run.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread network;
    platform::trayHandlers h;
    h.onReady = [&](std::shared_ptr<platform::tray> t) {
        work.emplace(io.get_executor());
        network = std::thread([&io] { io.run(); });
        menu.onTrayReady(std::move(t));
    };
    // The tray's thread only hands clicks over; the work happens on the click strand.
    h.onClick = [&menu](platform::trayItem item) { menu.click(item); };
    h.onCloseRequest = [&menu] { menu.closeRequested(); };
    h.onSessionEnd = [&menu] { menu.sessionEnding(); };
    h.onExit = [&menu] { menu.onTrayExit(); };
    auto st = runTray(h);
    work.reset();
    if (network.joinable()) {
        io.stop();
        network.join();
    }
    return st;
}

}  // namespace tallwyn
