#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "app/icon.h"
#include "app/join.h"
#include "app/logfile.h"
#include "app/options.h"
#include "app/runtime.h"
#include "app/trayhost.h"
#include "common/log.h"
#include "lora/netbridge.h"
#include "pageserver/listen.h"
#include "pageserver/server.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sharing/lorasharing.h"
#include "sharing/sysproxy.h"

using namespace tallwyn;
namespace asio = boost::asio;

namespace {

void ignoreStatus(const std::string&, bool) {}
void logStatus(const std::string& text, bool) {
    logLine("status: " + text);
}

// Serving ends only when accepting fails, which is fatal, or when the stop closed the
// listener.
asio::awaitable<void> serveUntilStopped(runtime& rt, server& srv,
                                        asio::ip::tcp::acceptor& listener) {
    Error e = co_await srv.serve(listener);
    if (!rt.stopping()) logFatal(e.msg);
}

// The tray's clicks run on its own worker threads; the network's operations run on the
// network thread, so each click waits there for its operation to finish.
template <class T>
T onNetworkThread(asio::io_context& io, asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

trayNetwork trayNetworkOf(asio::io_context& io, netLink& link) {
    trayNetwork net;
    net.joinNetworkWith = [&io, &link](bool share, bool use) {
        onNetworkThread(io, joinNetworkWith(link, share, use));
    };
    net.netLeave = [&io, &link](const std::string& reason) {
        onNetworkThread(io, link.netLeave(reason));
    };
    net.netSetShare = [&io, &link](bool on) { return onNetworkThread(io, link.netSetShare(on)); };
    net.netSetUse = [&io, &link](bool on) { return onNetworkThread(io, link.netSetUse(on)); };
    return net;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    auto parsed = parseOptions(platform::commandLineArgs(argc, argv));
    if (parsed.what == parseOutcome::help) {
        std::fputs(parsed.message.c_str(), stderr);
        return 0;
    }
    if (parsed.what == parseOutcome::bad) {
        std::fputs(parsed.message.c_str(), stderr);
        return 2;
    }
    const options& opt = parsed.opts;
    if (opt.version) {
        std::printf("%s %s\n", appID, appVersion);
        std::fflush(stdout);
        return 0;
    }

    runtime rt;
    asio::io_context& io = rt.io();
    auto lr = opt.takeover ? listenTakeover(io, std::chrono::seconds(15)) : listen(io);
    if (lr.err && lr.err->is(errAlreadyRunning)) {
        if (opt.noTray) std::fprintf(stderr, "%s is already running on port %d\n", appID, lr.port);
        return 0;
    }
    setupLog(opt.noTray);
    recoverStaleProxy();
    logLine(std::string(appID) + " " + appVersion + " starting (" + platform::osWord() + "/" +
            platform::archWord() + ")");
    if (lr.err) logFatal("listen: " + lr.err->msg);
    logLine("listening on 127.0.0.1:" + std::to_string(lr.port));

    server srv(io, appVersion, splitOrigins(opt.allowOrigin), ignoreStatus, opt.useInternetRoute);
    srv.setOffload(rt.offloader());

    auto offload = rt.offloader();
    auto netops = realNetOps(io, [offload](const std::function<void()>& f) { return offload(f); });
    netops.spawn = [&rt](std::string what, asio::awaitable<void> task) {
        rt.spawn(std::move(what), std::move(task));
    };
    netops.makeSharing = makeGatewaySharing;
    netLink link(srv, std::move(netops));

    if (!opt.noTray) {
        // The tray runs on this thread and the network thread beside it; Quit leaves the
        // network before the tray ends.
        asio::thread_pool trayPool(4);
        trayStart ts{makeIcon(128, 136, 144), makeIcon(34, 168, 85), lr.port,
                     opt.join,                opt.share,              opt.useInternet};
        if (runTrayMode(srv, io, trayPool, *lr.listener, std::move(ts), trayNetworkOf(io, link))) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        logLine("no tray available: serving without one");
    }
    srv.setStatus(logStatus);
    if (opt.join) rt.spawn("join", joinNetworkWith(link, opt.share, opt.useInternet));

    stopTriggers triggers(rt);
    // Leaving switches use and sharing off (the system proxy is given back) and sends the
    // board its leave frame.
    rt.onStop("leave the network", [&link]() { return link.netLeave("left"); });
    rt.onStop("system proxy", [&rt]() -> asio::awaitable<void> {
        co_await rt.runBlocking([] { restoreSystemProxy(); });
    });
    rt.onClose("page server", [&srv]() { return srv.close(); });
    rt.spawn("page server", serveUntilStopped(rt, srv, *lr.listener));
    int status = rt.run();
    // The process ends here, as it would at any other exit: nothing is torn down one by
    // one, and no task that missed the stop can touch what it used.
    std::fflush(nullptr);
    std::exit(status);
}
