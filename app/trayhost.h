#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>

#include "app/tray.h"
#include "common/error.h"

namespace tallwyn {

class server;

// The LoRa network operations the tray drives. Left empty, each reports that joining is
// not part of this build.
struct trayNetwork {
    std::function<void(bool share, bool use)> joinNetworkWith;
    std::function<void(const std::string& reason)> netLeave;
    std::function<Status(bool on)> netSetShare;
    std::function<Status(bool on)> netSetUse;
};

// Tray mode: runs the tray on the calling thread until it ends, the page server on `io`
// (run by a network thread started here) and blocking work on `pool`. Returns once the
// tray has ended and "exiting" is logged; the caller then ends the process at once, without
// waiting for tasks still on the pool. Returns at once, having started nothing, where the
// system has no tray.
// Fills in the operations of the system the tray runs on: elevation, the elevated relaunch
// and the file manager.
void traySystemOps(trayCore& core);

// `runTray` is the platform's unless a test gives its own.
using runTrayFn = std::function<Status(const platform::trayHandlers&)>;
Status runTrayMode(server& srv, boost::asio::io_context& io, boost::asio::thread_pool& pool,
                   boost::asio::ip::tcp::acceptor& listener, trayStart start, trayNetwork net,
                   const runTrayFn& runTray = platform::runTray);

}  // namespace tallwyn
