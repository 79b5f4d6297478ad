// The bridge's outside operations as the platform provides them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "common/log.h"
#include "lora/handshake.h"
#include "lora/netbridge.h"
#include "platform/adapter.h"
#include "platform/elevation.h"
#include "platform/serial.h"
#include "platform/wintun.h"

namespace tallwyn {

namespace asio = boost::asio;

// Runs f as a coroutine spawned on the pool. Awaiting co_spawn with use_awaitable resumes the
// caller on its own executor afterwards and rethrows anything f threw. Capturing f by reference
// holds because the caller stays suspended until run finishes. The pool is captured by reference
// and must outlive the returned ops.
netOps realNetOps(asio::io_context& io, asio::thread_pool& pool) {
    return realNetOps(io, [&pool](const std::function<void()>& f) -> asio::awaitable<void> {
        auto run = [&f]() -> asio::awaitable<void> {
            f();
            co_return;
        };
        co_await asio::co_spawn(pool, run(), asio::use_awaitable);
    });
}

netOps realNetOps(asio::io_context& io, blockingFn blocking) {
    netOps ops;
    ops.isElevated = [] { return platform::isElevated(); };
    ops.listPorts = [] { return listPorts(); };
    ops.openPort = [](asio::serial_port& p, const std::string& name) {
        return platform::openSerialPort(p, name, netBaud);
    };
    // Each step's result is thrown away, so one failure does not skip the steps after it.
    ops.preparePort = [](asio::serial_port& p) {
        (void)platform::setModemLinesOff(p);
        // Without it a Windows read waits for a full buffer, and the board's short
        // answers would never arrive.
        (void)platform::setReadTimeouts(p);
        (void)platform::discardInput(p);
    };
    ops.handshake = [](asio::serial_port& p) -> asio::awaitable<Result<netStartInfo>> {
        co_return co_await netHandshake(p);
    };
#ifdef _WIN32
    ops.ensureDriver = [] { return platform::ensureWintun(); };
#else
    // Linux has its TUN driver built in.
    ops.ensureDriver = [] { return Status{}; };
#endif
    ops.createTun = [](asio::any_io_executor ex) {
        return platform::createTun(ex, netAdapterName, netTunnelType, netAdapterMTU);
    };
    ops.configureAdapter = [](const std::string& name, const ip4& ip) {
        return platform::configureAdapter(name, ip);
    };
    ops.blocking = std::move(blocking);
    // Tasks run on io, which is captured by reference and must outlive ops. The completion handler
    // only logs a std::exception, prefixed with the task's name; a normal return is silent.
    ops.spawn = [&io](std::string what, asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), [what](std::exception_ptr ep) {
            if (!ep) return;
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                logLine(what + ": " + e.what());
            }
        });
    };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

}  // namespace tallwyn
