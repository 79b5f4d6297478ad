/*
 * Runs an HTTP proxy for peers. serve accepts connections and spawns a serveConn for each one.
 * serveConn reads request heads and refuses peers that peerOK rejects. It then either tunnels a
 * CONNECT request through dialPublic and tunnel, or hands an absolute request to forward, which
 * uses relay to stream the request to an upstream connection from upstreamFor and to stream the
 * answer back. Reusable upstream connections wait in idle_ through keepIdle, and writes to paced
 * peers pass through heldSocket against the shared budget_. close sets closing_, which every loop
 * checks after its awaits, then ends connections in stages and waits for tasks_ to reach zero.
 */
#include "sharing/netproxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "common/log.h"
#include "sharing/netproxy_request.h"
#include "sharing/netshare.h"

namespace tallwyn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so every call site
// inspects std::get<0> itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Only the address of this object matters: errNotPublicTag points at it, and Error::is compares
// against that pointer.
const char notPublicTag = 0;

constexpr std::string_view tunnelEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// What a request that the HTTP layer cannot read gets before the connection closes.
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
// 1 MiB plus 4096 bytes, that is 1,052,672 bytes, used as the head limit for both request and
// response parsers.
constexpr size_t headerLimit = (1 << 20) + 4096;
// Interim answers skipped before the real one; more means a broken server.
constexpr int max1xx = 5;

using reqParser = http::request_parser<http::buffer_body>;
using resParser = http::response_parser<http::buffer_body>;

// System texts start lower-case here, as the rest of an error message does.
std::string lowerFirst(std::string s) {
    // Only an ASCII capital changes, so "Connection refused" becomes "connection refused". An
    // empty string comes back unchanged.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Writes the message of `p` to `out` through `sr`, reading its body from `in` as it
// comes. inFailed tells a failure on the reading side from one on the writing side.
template <bool isRequest, class In, class Out>
asio::awaitable<beast::error_code> relay(In& in, beast::flat_buffer& inBuf,
                                         http::parser<isRequest, http::buffer_body>& p, Out& out,
                                         http::serializer<isRequest, http::buffer_body>& sr,
                                         bool& inFailed) {
    // The body passes through this buffer at most 16384 bytes per turn, so a body of any size
    // needs no more memory than this.
    char buf[16384];
    inFailed = false;
    // Each turn either reads one body chunk or marks the body finished, then writes. The
    // serializer's first write emits the head before any body.
    do {
        auto& body = p.get().body();
        if (!p.is_done()) {
            body.data = buf;
            body.size = sizeof(buf);
            auto r = co_await http::async_read(in, inBuf, p, tuple);
            beast::error_code ec = std::get<0>(r);
            // need_buffer only means buf is full and is not a failure.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                inFailed = true;
                co_return ec;
            }
            body.size = sizeof(buf) - body.size;
            body.data = buf;
            // more tells the serializer that further body follows. Once it is false, the
            // serializer can end the message, for example with the last chunk of a chunked body.
            body.more = !p.is_done();
        } else {
            // With the parser done, a null chunk with more=false lets the serializer finish the
            // message without another read.
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        }
        auto w = co_await http::async_write(out, sr, tuple);
        beast::error_code ec = std::get<0>(w);
        // On the writing side, need_buffer means the serializer has taken the chunk and wants the
        // next one.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return ec;
    } while (!p.is_done() || !sr.is_done());
    co_return beast::error_code{};
}

// Copies bytes in one direction and returns without reporting on the first read or write error,
// end of stream included.
template <class Out>
asio::awaitable<void> copyOneWay(tcp::socket& from, Out& to) {
    char buf[16384];
    for (;;) {
        auto r = co_await from.async_read_some(asio::buffer(buf), tuple);
        if (std::get<0>(r)) co_return;
        auto w = co_await asio::async_write(to, asio::buffer(buf, std::get<1>(r)), tuple);
        if (std::get<0>(w)) co_return;
    }
}

// Looks up IPv4 addresses only, with an empty service, and keeps just the addresses. The port is
// added later by dialPublic.
asio::awaitable<Result<gwProxy::addressList>> systemResolve(const std::string& host) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto r = co_await resolver.async_resolve(tcp::v4(), host, "", tuple);
    if (std::get<0>(r))
        co_return fail("lookup " + host + ": " + lowerFirst(std::get<0>(r).message()));
    gwProxy::addressList out;
    for (const auto& entry : std::get<1>(r)) out.push_back(entry.endpoint().address());
    co_return out;
}

// A tcp_stream is used only for its connect deadline. expires_never clears that deadline before
// the bare socket is released.
asio::awaitable<Result<tcp::socket>> systemDial(const tcp::endpoint& ep) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream s(ex);
    s.expires_after(gwProxy::connectTimeout);
    auto r = co_await s.async_connect(ep, tuple);
    beast::error_code ec = std::get<0>(r);
    // beast::error::timeout is what the stream reports when connectTimeout passes before the
    // connect completes.
    if (ec == beast::error::timeout)
        co_return fail("dial tcp " + endpointText(ep) + ": i/o timeout");
    if (ec)
        co_return fail("dial tcp " + endpointText(ep) + ": connect: " + lowerFirst(ec.message()));
    s.expires_never();
    co_return s.release_socket();
}

// Every error reply: plain text, not to be sniffed, the message and a line feed.
asio::awaitable<bool> replyError(heldSocket& s, bool keep, http::status status,
                                 std::string_view msg) {
    // Version 11 is HTTP/1.1. prepare_payload below sets Content-Length from the body, message
    // plus line feed.
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body().assign(msg);
    res.body() += '\n';
    res.keep_alive(keep);
    res.prepare_payload();
    auto w = co_await http::async_write(s, res, tuple);
    // True only when the connection is to be kept and the write succeeded. Callers read another
    // request only then.
    co_return keep && !std::get<0>(w);
}

http::status statusFor(const Error& e) {
    // A destination that is not public gets 403 Forbidden. Every other lookup or dial failure gets
    // 502 Bad Gateway.
    return e.is(errNotPublicTag) ? http::status::forbidden : http::status::bad_gateway;
}

}  // namespace

const void* const errNotPublicTag = &notPublicTag;

Error errNotPublic() {
    return Error(errNotPublicText, errNotPublicTag);
}

bool loraPeer(const asio::ip::address& ip) {
    asio::ip::address_v4::bytes_type b;
    if (ip.is_v4()) {
        b = ip.to_v4().to_bytes();
    } else {
        const auto v6 = ip.to_v6();
        if (!v6.is_v4_mapped()) return false;
        b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    }
    return b[0] == 10 && b[1] == 73;
}

// A client connection being served; busy while a request is read or answered.
struct gwProxy::clientConn {
    // Points into serveConn's frame and is valid only while the entry is in conns_, which the
    // leave guard in serveConn ensures.
    beast::tcp_stream* stream;
    // close() closes only connections that are not busy at once, so a request in progress gets up
    // to closeGrace to finish.
    bool busy = false;
};

// An upstream connection kept for the next request to the same host:port.
struct gwProxy::idleConn {
    idleConn(asio::io_context& io, std::string k, tcp::socket s)
        : key(std::move(k)), sock(std::move(s)), timer(io) {}
    std::string key;
    tcp::socket sock;
    asio::steady_timer timer;
    // Set to false by whoever takes the entry out of the pool (upstreamFor, eviction, close or
    // drop), so the second drop callback, or one that fires late, does nothing.
    bool inPool = true;
};

// reused marks a connection taken from idle_. Only such a connection may have its request sent a
// second time in forward.
struct gwProxy::upstreamConn {
    tcp::socket sock;
    bool reused = false;
};

// One budget serves every paced heldSocket of this proxy, including tunnels, so all radio-bound
// writes share it.
gwProxy::gwProxy(asio::io_context& io, tcp::acceptor ln, ops o)
    : io_(io),
      ln_(std::move(ln)),
      ops_(std::move(o)),
      budget_(std::make_shared<radioBudget>(io.get_executor(), ops_.queued)) {}

gwProxy::~gwProxy() = default;

// Validates addr, opens the IPv4 listener, fills empty ops with defaults and starts serve. Every
// failure comes back as a listen error naming addr.
Result<std::shared_ptr<gwProxy>> newGwProxyWith(asio::io_context& io, const std::string& addr,
                                                gwProxy::ops o) {
    std::string why;
    auto hp = splitHostPort(addr, &why);
    if (!hp) return fail(why);
    auto listenErr = [&](const std::string& what) {
        return fail("listen tcp4 " + addr + ": " + what);
    };
    boost::system::error_code ec;
    asio::ip::address_v4 host;
    if (!hp->host.empty()) {
        host = asio::ip::make_address_v4(hp->host, ec);
        if (ec) return listenErr("not an IPv4 address");
    }
    unsigned port = 0;
    // Only a full run of digits up to 65535 passes. "8080" gives 8080, while "80x", "70000" and an
    // empty port are refused.
    auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (perr != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
        return listenErr("invalid port");

    tcp::acceptor ln(io);
    tcp::endpoint ep(host, static_cast<uint16_t>(port));
    if (ln.open(tcp::v4(), ec); ec) return listenErr("socket: " + lowerFirst(ec.message()));
    // A failure to set reuse_address is ignored; bind still reports its own error.
    ln.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ln.bind(ep, ec); ec) return listenErr("bind: " + lowerFirst(ec.message()));
    if (ln.listen(asio::socket_base::max_listen_connections, ec); ec)
        return listenErr("listen: " + lowerFirst(ec.message()));

    // The default allow hook accepts only public unicast IPv4 destinations.
    if (!o.allow) o.allow = [](const ip4& a) { return isPublicUnicast(a[0], a[1], a[2], a[3]); };
    if (!o.peerOK) o.peerOK = loraPeer;
    if (!o.resolve) o.resolve = systemResolve;
    if (!o.dial) o.dial = systemDial;
    if (!o.paced) o.paced = loraPeer;
    if (!o.queued) o.queued = platform::tcpQueued;
    // The constructor is private, which rules out make_shared, so new is used.
    std::shared_ptr<gwProxy> p(new gwProxy(io, std::move(ln), std::move(o)));
    // serve is spawned only once the shared_ptr exists, because spawn calls shared_from_this.
    p->spawn(p->serve());
    return p;
}

Result<std::shared_ptr<gwProxy>> newGwProxy(asio::io_context& io, const std::string& addr) {
    return newGwProxyWith(io, addr, {});
}

std::string gwProxy::Addr() const {
    boost::system::error_code ec;
    auto ep = ln_.local_endpoint(ec);
    // Returns an empty string once the listener is closed.
    return ec ? std::string() : endpointText(ep);
}

void gwProxy::spawn(asio::awaitable<void> task) {
    // Counted before spawning, so close() never sees zero while a task is starting.
    ++tasks_;
    // The handler holds a shared_ptr, which keeps the proxy alive until each task ends, and it
    // logs and swallows a std::exception escaping the task.
    asio::co_spawn(io_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                logLine(std::string("gateway proxy: ") + x.what());
            }
        }
        --self->tasks_;
    });
}

asio::awaitable<void> gwProxy::serve() {
    for (;;) {
        auto accepted = co_await ln_.async_accept(tuple);
        auto& ec = std::get<0>(accepted);
        // After close(), the accept fails because the listener was closed. closing_ is checked
        // first so that failure is not logged.
        if (closing_) co_return;
        if (ec) {
            // Running out of descriptors passes; anything else ends serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted) {
                // A 50 ms pause keeps these temporary failures from turning into a busy loop.
                asio::steady_timer t(io_, 50ms);
                co_await t.async_wait(tuple);
                continue;
            }
            logLine("gateway proxy: accept: " + lowerFirst(ec.message()));
            co_return;
        }
        // Each connection runs as its own task that owns the socket.
        spawn(serveConn(std::move(std::get<1>(accepted))));
    }
}

asio::awaitable<Result<tcp::socket>> gwProxy::dialPublic(std::string_view /*network*/,
                                                         const std::string& address) {
    std::string why;
    auto hp = splitHostPort(address, &why);
    if (!hp) co_return fail(why);
    addressList candidates;
    boost::system::error_code ec;
    // An address literal skips the lookup. A name goes through ops_.resolve, whose error is
    // returned unchanged.
    auto literal = asio::ip::make_address(hp->host, ec);
    if (!ec) {
        candidates.push_back(literal);
    } else {
        auto resolved = co_await ops_.resolve(hp->host);
        if (!resolved) co_return std::unexpected(resolved.error());
        candidates = std::move(*resolved);
    }
    // Starts as errNotPublic, so when no candidate is IPv4 and allowed, the caller answers 403.
    Error result = errNotPublic();
    for (const auto& c : candidates) {
        if (!c.is_v4()) continue;
        ip4 b = c.to_v4().to_bytes();
        if (!ops_.allow(b)) continue;
        // The port is parsed only after an allowed address is found. So "host:abc" gives an
        // invalid-port error only if some candidate is public.
        unsigned port = 0;
        auto [end, perr] =
            std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (perr != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535 ||
            hp->port.empty()) {
            result = Error("dial tcp: address " + hp->port + ": invalid port");
            continue;
        }
        const tcp::endpoint ep(c, static_cast<uint16_t>(port));
        auto conn = co_await ops_.dial(ep);
        // The first successful dial wins. Otherwise the last failure is returned.
        if (conn) co_return std::move(*conn);
        result = conn.error();
    }
    co_return std::unexpected(result);
}

asio::awaitable<Result<gwProxy::upstreamConn>> gwProxy::upstreamFor(const std::string& target) {
    // The most recently kept connection first: it is the least likely to have been dropped.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key != target) continue;
        auto e = *it;
        // std::next(it).base() is the forward iterator to the same element that it points at.
        idle_.erase(std::next(it).base());
        e->inPool = false;
        // The timer cancel and the socket cancel abort the two pending drop waits. With inPool
        // already false, those handlers return at once.
        e->timer.cancel();
        boost::system::error_code ignored;
        e->sock.cancel(ignored);
        co_return upstreamConn{std::move(e->sock), true};
    }
    // With no kept connection for this host:port, a fresh one is dialled.
    auto conn = co_await dialPublic("tcp", target);
    if (!conn) co_return std::unexpected(conn.error());
    co_return upstreamConn{std::move(*conn), false};
}

void gwProxy::keepIdle(const std::string& target, tcp::socket sock) {
    if (closing_) return;
    // Held by shared_ptr because both pending drop handlers must reach the entry after it leaves
    // idle_.
    auto e = std::make_shared<idleConn>(io_, target, std::move(sock));
    idle_.push_back(e);
    // Above maxIdleUpstream, the oldest entry is closed. For example, the 17th kept connection
    // evicts the first.
    if (idle_.size() > maxIdleUpstream) {
        auto oldest = idle_.front();
        idle_.pop_front();
        oldest->inPool = false;
        oldest->timer.cancel();
        boost::system::error_code ignored;
        oldest->sock.close(ignored);
    }
    // An idle connection goes when it has waited too long, or when the server closes it
    // or sends something unasked (either way it cannot carry another request).
    auto drop = [self = shared_from_this(), e](boost::system::error_code) {
        if (!e->inPool) return;
        e->inPool = false;
        // Removes by pointer equality, so only this entry goes.
        self->idle_.remove(e);
        e->timer.cancel();
        boost::system::error_code ignored;
        e->sock.close(ignored);
    };
    e->timer.expires_after(idleUpstreamTimeout);
    e->timer.async_wait(drop);
    e->sock.async_wait(tcp::socket::wait_read, drop);
}

asio::awaitable<void> gwProxy::tunnel(heldSocket& toClient, tcp::socket& upstream) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket& client = toClient.socket();
    // Both ends are registered so that close() can end a tunnel that is still running.
    tunnelSockets_.insert(&client);
    tunnelSockets_.insert(&upstream);
    // If close() has already begun, no copying starts and both ends are closed at once.
    if (!closing_) {
        // The first direction to end ends both: there is no half-close.
        auto both = copyOneWay(client, upstream) || copyOneWay(upstream, toClient);
        co_await std::move(both);
    }
    tunnelSockets_.erase(&client);
    tunnelSockets_.erase(&upstream);
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
}

asio::awaitable<void> gwProxy::serveConn(tcp::socket sock) {
    boost::system::error_code ec;
    // If the peer address cannot be read, the connection is neither allowed nor paced, and every
    // request gets 403.
    auto peer = sock.remote_endpoint(ec);
    const bool peerAllowed = !ec && ops_.peerOK(peer.address());
    const bool paced = !ec && ops_.paced(peer.address());
    beast::tcp_stream stream(std::move(sock));
    // Every write to the client goes through out. It is charged to the shared budget only when the
    // peer is paced.
    heldSocket out(stream.socket(), paced ? budget_ : nullptr);
    clientConn me{&stream};
    conns_.insert(&me);
    // Removes this connection from conns_ on every exit path, the tunnel's early return included.
    struct leave {
        std::set<clientConn*>& conns;
        clientConn* me;
        ~leave() { conns.erase(me); }
    } leaving{conns_, &me};

    beast::flat_buffer buf;
    for (;;) {
        // Bytes already buffered, such as a pipelined request, are parsed at once without waiting.
        if (buf.size() == 0) {
            // Idle until the next request starts; only its head is timed.
            me.busy = false;
            // Waiting for a request has no deadline. close() can end this wait because busy is
            // false.
            auto w = co_await stream.socket().async_wait(tcp::socket::wait_read, tuple);
            if (std::get<0>(w) || closing_) break;
        }
        me.busy = true;
        reqParser rp;
        rp.header_limit(headerLimit);
        rp.body_limit(boost::none);
        // The deadline covers only reading the head; the body is read later without one.
        stream.expires_after(readHeaderTimeout);
        auto r = co_await http::async_read_header(stream, buf, rp, tuple);
        stream.expires_never();
        if (auto& rec = std::get<0>(r); rec) {
            // bad_target only supplies the HTTP error category. Any HTTP parse error except a
            // clean or half-sent close gets 400, while socket errors and timeouts close silently.
            if (rec.category() == beast::error_code(http::error::bad_target).category() &&
                rec != http::error::end_of_stream && rec != http::error::partial_message) {
                co_await asio::async_write(out, asio::buffer(badRequest), tuple);
            }
            break;
        }
        auto& req = rp.get();
        // Ending the connection after an answer is the simplest way past an unread body.
        const bool keep = req.keep_alive();
        if (!peerAllowed) {
            // rp.is_done() after the head means there is no body. A request with an unread body is
            // answered and the connection closed.
            bool more = co_await replyError(out, keep && rp.is_done(), http::status::forbidden,
                                            "only LoRa network peers may use this proxy");
            if (!more || closing_) break;
            continue;
        }
        proxyRequest pr = classifyProxyRequest(req.method(), req.target());
        if (pr.kind == proxyRequestKind::tunnel) {
            auto up = co_await dialPublic("tcp", pr.target);
            if (closing_) break;
            if (!up) {
                bool more = co_await replyError(out, keep && rp.is_done(), statusFor(up.error()),
                                                up.error().msg);
                if (!more || closing_) break;
                continue;
            }
            // The connection now belongs to the tunnel, with what the peer already sent.
            std::string pending = beast::buffers_to_string(buf.data());
            // From here close() reaches this connection through tunnelSockets_, since stream gives
            // up its socket.
            conns_.erase(&me);
            tcp::socket client = stream.release_socket();
            // The bytes already written on this socket are carried over, so the budget's queue
            // reading keeps counting from the right total.
            heldSocket toClient(client, paced ? budget_ : nullptr, out.written());
            co_await asio::async_write(toClient, asio::buffer(tunnelEstablished), tuple);
            // Early bytes from the peer go to the server before copying starts, keeping their
            // order.
            if (!pending.empty()) co_await asio::async_write(*up, asio::buffer(pending), tuple);
            tcp::socket upstream = std::move(*up);
            co_await tunnel(toClient, upstream);
            // The stream no longer owns a socket, so the shutdown below is skipped.
            co_return;
        }
        if (pr.kind == proxyRequestKind::refused) {
            bool more =
                co_await replyError(out, keep && rp.is_done(), http::status::bad_request,
                                    "this is a proxy: send absolute http:// URLs or CONNECT");
            if (!more || closing_) break;
            continue;
        }
        bool more = co_await forward(stream, out, buf, rp, pr);
        if (!more || closing_) break;
    }
    beast::error_code ignored;
    // Sends FIN before closing so the peer sees a clean end after the last answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

asio::awaitable<bool> gwProxy::forward(beast::tcp_stream& peer, heldSocket& peerOut,
                                       beast::flat_buffer& peerBuf, reqParser& rp,
                                       const proxyRequest& pr) {
    auto& req = rp.get();
    // Keep-alive and version are read before the head is rewritten to HTTP/1.1 below.
    bool peerKeep = req.keep_alive();
    const unsigned peerVersion = req.version();
    stripProxyHeaders(req);
    req.target(pr.path);
    req.set(http::field::host, pr.hostText);
    req.version(11);
    // A request with no body is complete as soon as its head is read, so it can be sent again if a
    // reused connection fails.
    const bool bodyless = rp.is_done();

    // There is at most one retry, since mayRetry needs attempt 0.
    for (int attempt = 0;; ++attempt) {
        auto up = co_await upstreamFor(pr.target);
        if (!up) {
            co_return co_await replyError(peerOut, peerKeep && rp.is_done(), statusFor(up.error()),
                                          up.error().msg);
        }
        // A kept connection that the server has dropped meanwhile fails before any answer;
        // a request without a body is then sent once more on a fresh one.
        const bool mayRetry = up->reused && bodyless && attempt == 0;
        tcp::socket& us = up->sock;
        bool inFailed = false;
        http::request_serializer<http::buffer_body> rs(req);
        beast::error_code ec = co_await relay(peer, peerBuf, rp, us, rs, inFailed);
        if (ec) {
            // The peer went away in the middle of its body, so no answer can reach it.
            if (inFailed) co_return false;  // the peer went away in the middle of its body
            if (mayRetry) continue;
            const std::string msg = lowerFirst(ec.message());
            co_return co_await replyError(peerOut, peerKeep && rp.is_done(),
                                          http::status::bad_gateway, msg);
        }

        beast::flat_buffer ub;
        std::unique_ptr<resParser> pp;
        // A fresh parser reads each head. Interim 1xx answers other than 101 are dropped and not
        // passed on; the sixth one in a row fails with bad_status.
        for (int interim = 0;; ++interim) {
            pp = std::make_unique<resParser>();
            pp->header_limit(headerLimit);
            pp->body_limit(boost::none);
            // A HEAD answer has no body even when it carries Content-Length, so the parser must
            // not wait for one.
            if (req.method() == http::verb::head) pp->skip(true);
            auto r = co_await http::async_read_header(us, ub, *pp, tuple);
            ec = std::get<0>(r);
            if (ec) break;
            unsigned code = pp->get().result_int();
            if (code < 100 || code >= 200 || code == 101) break;
            if (interim == max1xx) {
                ec = http::error::bad_status;
                break;
            }
        }
        if (ec) {
            // Retried only if not one byte of an answer arrived, so the server cannot have acted
            // on a reply already sent.
            if (mayRetry && ub.size() == 0) continue;
            const std::string msg = lowerFirst(ec.message());
            // The request was fully relayed, so the peer's connection can take another request
            // even after this 502.
            co_return co_await replyError(peerOut, peerKeep, http::status::bad_gateway, msg);
        }

        auto& res = pp->get();
        // No length, not chunked and not yet complete means the body ends only when the server
        // closes.
        const bool untilEOF = !pp->is_done() && !pp->content_length() && !pp->chunked();
        const bool upstreamKeep = res.keep_alive() && !untilEOF;
        res.version(11);
        if (untilEOF) {
            // A body that ends with the connection is passed on in chunks, so that the
            // peer's connection can carry on.
            if (peerVersion >= 11)
                res.chunked(true);
            else
                peerKeep = false;
        }
        // If the server asked to close, the peer's connection is closed too.
        peerKeep = peerKeep && res.keep_alive();
        http::response_serializer<http::buffer_body> ss(res);
        ec = co_await relay(us, ub, *pp, peerOut, ss, inFailed);
        if (ec) co_return false;  // the reply is cut short; nothing more to say to the peer
        // Kept only when the answer was read to its end and no extra bytes are buffered, since
        // bytes left in ub would be lost.
        if (upstreamKeep && pp->is_done() && ub.size() == 0) keepIdle(pr.target, std::move(us));
        co_return peerKeep;
    }
}

asio::awaitable<void> gwProxy::close() {
    closing_ = true;
    boost::system::error_code ignored;
    ln_.close(ignored);
    // Busy connections keep running; only idle ones are cut at once.
    for (auto* c : conns_)
        if (!c->busy) c->stream->socket().close(ignored);

    asio::steady_timer t(io_);
    // Polls every 10 ms until done() holds or the deadline passes; the last sleep is shortened to
    // end at the deadline.
    auto waitUntil = [&](auto done,
                         std::chrono::steady_clock::time_point deadline) -> asio::awaitable<void> {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            t.expires_after(std::min<std::chrono::steady_clock::duration>(
                10ms, deadline - std::chrono::steady_clock::now()));
            co_await t.async_wait(tuple);
        }
    };
    co_await waitUntil([&] { return conns_.empty(); },
                       std::chrono::steady_clock::now() + closeGrace);

    // After closeGrace, remaining client connections, both ends of every tunnel and idle upstreams
    // are closed regardless.
    for (auto* c : conns_) c->stream->socket().close(ignored);
    for (auto* s : tunnelSockets_) s->close(ignored);
    for (auto& e : idle_) {
        // inPool is cleared before closing so the pending drop handlers leave idle_ alone while it
        // is being walked.
        e->inPool = false;
        e->timer.cancel();
        e->sock.close(ignored);
    }
    idle_.clear();
    // Tasks end promptly once their sockets are closed; a dial in progress runs out on its
    // own and finds the proxy closed.
    co_await waitUntil([&] { return tasks_ == 0; }, std::chrono::steady_clock::now() + 1s);
}

}  // namespace tallwyn
