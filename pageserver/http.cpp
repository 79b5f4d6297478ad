#include "pageserver/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "common/text.h"
#include "pageserver/server.h"
#include "pageserver/session.h"

namespace tallwyn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A request body is never needed: one that has not arrived with its head is drained after
// the answer, within these bounds, and then the connection is closed.
constexpr size_t drainLimit = 1 << 20;
constexpr auto drainTime = 2s;

void plainAnswer(httpResponse& res, http::status code, std::string body) {
    res.result(code);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
}

// What is wrong with the framing of a request head, as the status to answer with.
std::optional<http::status> framingFault(const httpRequest& req) {
    auto hosts = req.count(http::field::host);
    if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return http::status::bad_request;
    auto te = req.count(http::field::transfer_encoding);
    if (te > 1) return http::status::not_implemented;
    if (te == 1) {
        auto v = req[http::field::transfer_encoding];
        if (!equalFold(trimSpace(std::string_view(v.data(), v.size())), "chunked"))
            return http::status::not_implemented;
    }
    return std::nullopt;
}

// Feeds body bytes that came in with the head to the parser; true when the whole
// request is then complete.
bool takeBufferedBody(http::request_parser<http::string_body>& parser, beast::flat_buffer& buf) {
    while (!parser.is_done() && buf.size() > 0) {
        error_code ec;
        size_t n = parser.put(buf.data(), ec);
        buf.consume(n);
        if (ec == http::error::need_more) return false;
        if (ec || n == 0) return false;
    }
    return parser.is_done();
}

}  // namespace

std::string_view targetPath(std::string_view target) {
    if (!target.starts_with("/")) {
        size_t scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            size_t slash = target.find_first_of("/?#", scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (!target.starts_with("/")) return "/";
        }
    }
    return target.substr(0, target.find_first_of("?#"));
}

bool validWebSocketKey(std::string_view key) {
    key = std::string_view(key.data(), key.size());
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // 16 bytes are 22 base64 characters and "==", the last character carrying four
    // zero bits.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    auto isB64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    for (size_t i = 0; i < 22; ++i)
        if (!isB64(key[i])) return false;
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

uint64_t httpConnections::add(tcp::socket& sock) {
    if (open_.size() >= maxOpen) {
        auto oldest = std::find_if(open_.begin(), open_.end(),
                                   [](const auto& e) { return e.second.waiting; });
        if (oldest == open_.end()) return 0;
        error_code ignored;
        oldest->second.sock->close(ignored);
        open_.erase(oldest);
    }
    uint64_t id = next_++;
    open_.emplace(id, entry{&sock, true});
    return id;
}

void httpConnections::setWaiting(uint64_t id, bool waiting) {
    auto it = open_.find(id);
    if (it != open_.end()) it->second.waiting = waiting;
}

void httpConnections::remove(uint64_t id) {
    open_.erase(id);
}

asio::awaitable<void> serveHttp(server& srv, std::shared_ptr<httpConnections> table,
                                tcp::socket sock) {
    httpConnections& conns = *table;
    beast::tcp_stream stream(std::move(sock));
    uint64_t id = conns.add(stream.socket());
    if (id == 0) {
        stream.close();
        co_return;
    }
    // Leaves the table on every way out; an evicted connection is already gone from it.
    struct leave {
        httpConnections& c;
        uint64_t id;
        ~leave() { c.remove(id); }
    } guard{conns, id};

    beast::flat_buffer buf;
    bool lingering = false;
    for (;;) {
        conns.setWaiting(id, true);
        http::request_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        // A large announced body is not an error: it is simply never read.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // Only the request head is timed; a page's WebSocket lives as long as it likes.
        stream.expires_after(5s);
        auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple);
        stream.expires_never();
        if (ec) {
            // A head that does not parse gets its answer; a closed or silent peer none.
            if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
                conns.setWaiting(id, false);
                httpResponse res{http::status::bad_request, 11};
                plainAnswer(res, http::status::bad_request, "400 Bad Request\n");
                res.keep_alive(false);
                res.prepare_payload();
                std::tie(ec, n) = co_await http::async_write(stream, res, tuple);
                lingering = true;
            }
            break;
        }
        conns.setWaiting(id, false);

        if (auto fault = framingFault(parser.get())) {
            httpResponse res{*fault, parser.get().version()};
            plainAnswer(res, *fault,
                        *fault == http::status::bad_request ? "400 Bad Request\n"
                                                            : "501 Not Implemented\n");
            res.keep_alive(false);
            res.prepare_payload();
            std::tie(ec, n) = co_await http::async_write(stream, res, tuple);
            lingering = true;
            break;
        }
        bool wholeRequest = takeBufferedBody(parser, buf);
        httpRequest req = parser.release();
        auto path = targetPath(std::string_view(req.target().data(), req.target().size()));

        if (path == "/serial") {
            // The page's session holds its connection for as long as it lives.
            co_await handleSerial(srv, std::move(stream), std::move(req));
            co_return;
        }

        httpResponse res{http::status::ok, req.version()};
        if (path == "/info") {
            bool allowed = cors(res, req, srv.extraOrigin);
            bool hasOrigin = req.find(http::field::origin) != req.end();
            if (req.method() == http::verb::options) {
                res.result(allowed ? http::status::no_content : http::status::forbidden);
            } else if (allowed || !hasOrigin) {
                res.set(http::field::content_type, "application/json");
                res.body() = srv.infoBody();
            } else {
                plainAnswer(res, http::status::forbidden, "origin not allowed\n");
            }
        } else {
            plainAnswer(res, http::status::not_found, "404 page not found\n");
        }
        // The answer never waits for a body; a connection whose body is still on its way
        // is closed after the answer instead of being read for the next request.
        res.keep_alive(req.keep_alive() && wholeRequest);
        // A 204 carries no body and so no length either.
        if (res.result() != http::status::no_content) res.prepare_payload();
        if (req.method() == http::verb::head) {
            // Headers only, with the length a GET would have.
            http::response_serializer<http::string_body> sr{res};
            std::tie(ec, n) = co_await http::async_write_header(stream, sr, tuple);
        } else {
            std::tie(ec, n) = co_await http::async_write(stream, res, tuple);
        }
        if (ec) break;
        if (!res.keep_alive()) {
            lingering = true;
            break;
        }
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (lingering && stream.socket().is_open()) {
        // Read what the client still sends, so that closing does not reset the
        // connection before it has read the answer; bounded in bytes and time.
        conns.setWaiting(id, true);
        stream.expires_after(drainTime);
        size_t drained = 0;
        std::array<char, 16384> sink;
        while (drained < drainLimit) {
            auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), tuple);
            if (rec) break;
            drained += got;
        }
    }
    stream.close();
}

}  // namespace tallwyn
