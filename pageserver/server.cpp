/*
 * Runs the page server's accept loop and holds the state its connections share: the connected
 * pages, the port ownership table, the status callback and the network status source. Each
 * accepted socket gets its own coroutine through handleConnection. Pages join pageList through
 * admit, whose pageSlot removes them on destruction. close stops the listener, asks every page to
 * stop, then polls until all have left or closeWait passes.
 */
#include "pageserver/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "pageserver/http.h"
#include "pageserver/origin.h"
#include "pageserver/session.h"
#include "platform/net.h"

namespace tallwyn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

bool pageList::add(const void* who, size_t limit, std::function<void()> stop) {
    std::lock_guard lock(mu_);
    // The limit is checked under the same lock as the insert, so two pages racing for the last
    // place cannot both get in.
    if (pages_.size() >= limit) return false;
    pages_.emplace(who, std::move(stop));
    return true;
}

void pageList::stopAll() {
    // Callbacks are copied out and run after the lock is released, so a callback that reaches back
    // into the list does not deadlock on mu_.
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mu_);
        for (const auto& [who, stop] : pages_)
            if (stop) stops.push_back(stop);
    }
    for (auto& stop : stops) stop();
}

void pageList::remove(const void* who) {
    std::lock_guard lock(mu_);
    pages_.erase(who);
}

size_t pageList::size() const {
    std::lock_guard lock(mu_);
    return pages_.size();
}

pageSlot& pageSlot::operator=(pageSlot&& o) noexcept {
    if (this != &o) {
        // The page this slot held leaves first; moving o.list_ out means o's destructor will not
        // remove the moved page again.
        leave();
        list_ = std::move(o.list_);
        who_ = o.who_;
    }
    return *this;
}

void pageSlot::leave() {
    if (list_) list_->remove(who_);
    list_.reset();
}

server::server(asio::io_context& io, std::string version, std::vector<std::string> extraOrigin,
               statusFunc status, bool netUseRoute)
    : io(io),
      version(std::move(version)),
      extraOrigin(std::move(extraOrigin)),
      netUseRoute(netUseRoute),
      status_(std::move(status)) {}

pageSlot server::admit(const void* page, std::function<void()> stop) {
    if (!pages_->add(page, static_cast<size_t>(maxPages), std::move(stop))) return {};
    return pageSlot(pages_, page);
}

void server::refreshStatus() {
    size_t n = pageCount();
    std::vector<std::string> entries = ports_->entries();
    std::sort(entries.begin(), entries.end());
    if (!status_) return;
    // With no pages, idle is shown even if some other owner holds a port. Otherwise held ports are
    // listed sorted, for example "COM3 -> localhost:8080, COM5 -> ...", or failing that a page
    // count.
    if (n == 0) {
        status_("Idle - waiting for the Tallwyn page", false);
    } else if (!entries.empty()) {
        std::string text;
        for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
        status_(text, true);
    } else {
        status_(std::to_string(n) + " page(s) connected, no port open", true);
    }
}

netStatus server::netStatusNow() {
    // net_ is atomic, so the source can be set while this reads it; with none set, a default
    // netStatus is returned.
    if (netStatusSource* src = net_.load()) return src->status();
    return {};
}

std::string server::infoBody() {
    boost::json::object o;
    o["app"] = appID;
    o["busy"] = busy();
    o["net"] = toJSON(netStatusNow());
    o["version"] = version;
    return boost::json::serialize(o) + "\n";
}

bool cors(httpResponse& res, const httpRequest& req, const std::vector<std::string>& extra) {
    auto it = req.find(http::field::origin);
    std::string origin = it == req.end() ? std::string() : std::string(it->value());
    // A missing Origin header is checked as an empty string; when it is refused, no CORS headers
    // are set and false is returned.
    if (!originAllowed(origin, extra)) return false;
    res.set("Access-Control-Allow-Origin", origin);
    res.set(http::field::vary, "Origin");
    res.set("Access-Control-Allow-Private-Network", "true");
    res.set("Access-Control-Allow-Methods", "GET, OPTIONS");
    return true;
}

asio::awaitable<void> server::offload(std::function<void()> job) {
    // Without an offload function the job runs in place and blocks the calling coroutine.
    if (!offload_) {
        job();
        co_return;
    }
    co_await offload_(std::move(job));
}

asio::awaitable<void> server::close() {
    if (listener_) {
        error_code ignored;
        listener_->close(ignored);
    }
    pages_->stopAll();
    asio::steady_timer timer(io);
    auto deadline = std::chrono::steady_clock::now() + closeWait;
    // Polls every 10 ms until the pages are gone, and gives up at the deadline even if some are
    // still connected.
    while (pageCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Error> server::serve(tcp::acceptor& listener) {
    listener_ = &listener;
#ifndef _WIN32
    {
        // Accepting after a readiness wait must never block the network thread.
        beast::error_code ec;
        listener.native_non_blocking(true, ec);
    }
#endif
    for (;;) {
        // Bound through a named local: g++ 12 destroys a structured binding of a
        // co_await result twice.
        tcp::socket sock(io);
#ifdef _WIN32
        // Windows sockets are not inherited by the programs we start, and its completion
        // ports cannot wait for readiness: accept directly.
        auto accepted = co_await listener.async_accept(sock, asio::as_tuple(asio::use_awaitable));
        auto ec = std::get<0>(accepted);
#else
        auto ready = co_await listener.async_wait(tcp::acceptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
        auto ec = std::get<0>(ready);
        if (!ec) ec = platform::acceptPending(listener, sock);
#endif
        // A readiness wake with nothing to accept just waits again.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
            // Running out of descriptors is passing; anything else ends serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted) {
                // A 50 ms pause before retrying keeps the loop from spinning on the same error.
                asio::steady_timer t(io, 50ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            listener_ = nullptr;
            co_return Error("accept: " + ec.message());
        }
        // This reuses ec; a failure to set no_delay is ignored and the connection still goes
        // ahead.
        sock.set_option(tcp::no_delay(true), ec);
        // Each connection runs detached; an exception it throws is logged here and ends only that
        // connection.
        asio::co_spawn(io, handleConnection(std::move(sock)), [](std::exception_ptr ep) {
            if (!ep) return;
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                logLine(std::string("page connection: ") + e.what());
            }
        });
    }
}

asio::awaitable<void> server::handleConnection(tcp::socket sock) {
    co_await serveHttp(*this, conns_, std::move(sock));
}

}  // namespace tallwyn
