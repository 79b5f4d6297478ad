#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/join.h"
#include "app/logfile.h"
#include "app/options.h"
#include "common/log.h"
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

[[noreturn]] void serveForever(server& srv, asio::io_context& io,
                               asio::ip::tcp::acceptor& listener) {
    std::optional<Error> result;
    asio::co_spawn(io, srv.serve(listener), [&](std::exception_ptr ep, Error e) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& ex) {
                e = Error(ex.what());
            }
        }
        result = e;
        io.stop();
    });
    io.run();
    logFatal(result ? result->msg : "serving stopped");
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

    asio::io_context io(1);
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
    if (!opt.noTray) logLine("no tray available: serving without one");
    srv.setStatus(logStatus);
    asio::thread_pool pool(2);
    auto netops = realNetOps(io, pool);
    netops.makeSharing = makeGatewaySharing;
    netLink link(srv, std::move(netops));
    if (opt.join) link.ops.spawn("join", joinNetworkWith(link, opt.share, opt.useInternet));
    // Leave the network before ending, so the board gets its leave frame.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        link.ops.spawn("leave", [](netLink& l) -> asio::awaitable<void> {
            co_await l.netLeave("left");
            logLine("exiting");
            std::exit(0);
        }(link));
    });
    serveForever(srv, io, *lr.listener);
}
