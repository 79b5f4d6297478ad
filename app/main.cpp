#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>

#include "app/logfile.h"
#include "app/options.h"
#include "app/runtime.h"
#include "common/log.h"
#include "pageserver/listen.h"
#include "pageserver/server.h"
#include "platform/paths.h"
#include "platform/process.h"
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
    if (!opt.noTray) logLine("no tray available: serving without one");
    srv.setStatus(logStatus);
    if (opt.join) logLine("LoRa network: joining is not available in this build");

    stopTriggers triggers(rt);
    rt.onClose("page server", [&srv]() { return srv.close(); });
    rt.spawn("page server", serveUntilStopped(rt, srv, *lr.listener));
    int status = rt.run();
    // The process ends here, as it would at any other exit: nothing is torn down one by
    // one, and no task that missed the stop can touch what it used.
    std::fflush(nullptr);
    std::exit(status);
}
