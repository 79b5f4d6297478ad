/*
 * Claims a loopback port for the page server, or finds that another instance already holds one.
 * listen walks the candidate ports in order and binds each one. When a bind fails, it probes the
 * occupant with GET /info, whose JSON app field tells this program apart from anything else.
 * listenTakeover repeats listen until the running instance gives up its port or the wait runs out.
 */
#include "pageserver/listen.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>

#include "common/text.h"
#include "pageserver/constants.h"
#include "platform/net.h"

namespace tallwyn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
const char alreadyRunningTag = 0;
}
// The address of a private object is unique in the program, so Error::is recognises this error by
// identity rather than by its text.
const void* const errAlreadyRunning = &alreadyRunningTag;

Error alreadyRunningError() {
    return Error("tallwyn-link is already running", errAlreadyRunning);
}

bool probeIsHelper(const std::string& address) {
    return probeHelper(address) == probeAnswer::helper;
}

probeAnswer probeHelper(const std::string& address) {
    // The split is at the last colon; text with no colon gives none without any network traffic.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return probeAnswer::none;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);

    asio::io_context io;
    beast::tcp_stream stream(io);
    probeAnswer result = probeAnswer::none;
    // One deadline covers connect, request and the whole answer.
    stream.expires_after(500ms);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::request<http::empty_body> req{http::verb::get, "/info", 11};
    req.set(http::field::host, address);

    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return probeAnswer::none;
    // The handlers capture locals by reference. This holds because io.run below returns only once
    // the chain has finished or the deadline has ended it.
    stream.async_connect(
        tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port))), [&](beast::error_code e) {
            if (e) return;
            http::async_write(stream, req, [&](beast::error_code e2, size_t) {
                if (e2) return;
                http::async_read(stream, buf, parser, [&](beast::error_code e3, size_t) {
                    if (e3) return;
                    // Any complete HTTP answer counts as other. Only an object whose app key,
                    // matched without regard to letter case, holds exactly appID upgrades it to
                    // helper.
                    result = probeAnswer::other;
                    boost::system::error_code jec;
                    auto v = boost::json::parse(parser.get().body(), jec);
                    if (jec || !v.is_object()) return;
                    const boost::json::value* app = nullptr;
                    for (const auto& kv : v.as_object())
                        if (equalFold(std::string_view(kv.key().data(), kv.key().size()), "app"))
                            app = &kv.value();
                    if (!app || !app->is_string()) return;
                    if (std::string_view(app->as_string().data(), app->as_string().size()) == appID)
                        result = probeAnswer::helper;
                });
            });
        });
    io.run();
    return result;
}

listenResult listen(asio::io_context& io, const std::vector<int>& ports, bool retryUnanswered) {
    for (int port : ports) {
        std::string address = "127.0.0.1:" + std::to_string(port);
        tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        auto acc = std::make_unique<tcp::acceptor>(io);
        // A false result from bindListener means the port is bound, and the acceptor goes to the
        // caller with no error.
        if (!platform::bindListener(*acc, ep)) return {std::move(acc), port, std::nullopt};
        auto answer = probeHelper(address);
        if (answer == probeAnswer::helper) return {nullptr, port, alreadyRunningError()};
        // An occupant that answered as something else sends the loop on to the next port.
        if (answer == probeAnswer::none && retryUnanswered && !platform::bindListener(*acc, ep))
            return {std::move(acc), port, std::nullopt};
    }
    return {nullptr, 0, Error("all helper ports " + listText(ports) + " are in use")};
}

listenResult listenTakeover(asio::io_context& io, std::chrono::milliseconds wait,
                            const std::vector<int>& ports) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The deadline is checked only after an attempt, so at least one attempt is always made;
        // the calling thread sleeps 300 ms between attempts.
        auto r = listen(io, ports, true);
        if (!r.err || !r.err->is(errAlreadyRunning) || std::chrono::steady_clock::now() > deadline)
            return r;
        std::this_thread::sleep_for(300ms);
    }
}

}  // namespace tallwyn
