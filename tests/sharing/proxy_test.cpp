#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "sharing/netproxy.h"
#include "sharing/netproxy_request.h"
#include "sharing/netshare.h"

namespace tallwyn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Awaiting with this token yields a tuple of error code and result instead of throwing, so every
// coroutine below checks std::get<0> first.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// The public address the tests' dialer sends to loopback.
const auto testHost = asio::ip::make_address("203.0.113.5");

// A body many segments long whose bytes tell their place.
const std::string& bigBody() {
    // Built once, on first use: "0,1,2," and so on until it reaches 32 KiB, so a byte that is out
    // of place or missing shows when the bodies are compared.
    static const std::string body = [] {
        std::string b;
        for (int i = 0; b.size() < 32 * 1024; ++i) b += std::to_string(i) + ",";
        return b;
    }();
    return body;
}

// A small origin server on loopback. Paths choose the answer; every request is recorded.
class upstream {
  public:
    // Binding port 0 lets the system choose a free port. accept runs on the io_context the tests
    // drive.
    explicit upstream(asio::io_context& io) : ln_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    uint16_t port() const { return ln_.local_endpoint().port(); }
    std::vector<http::request<http::string_body>> requests() {
        std::lock_guard l(mu_);
        return reqs_;
    }
    // conns_ is atomic because the test thread reads it while the accept coroutine counts on the
    // io thread.
    int connections() const { return conns_; }
    void stop() { ln_.close(); }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto a = co_await ln_.async_accept(tuple);
            // Any accept error, including the one stop causes by closing the listener, ends the
            // loop.
            if (std::get<0>(a)) co_return;
            ++conns_;
            asio::co_spawn(ln_.get_executor(), serve(std::move(std::get<1>(a))), asio::detached);
        }
    }
    // Serves requests on one connection in turn. buf is shared between them, so bytes read past
    // one request belong to the next.
    asio::awaitable<void> serve(tcp::socket s) {
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto r = co_await http::async_read(s, buf, req, tuple);
            if (std::get<0>(r)) co_return;
            {
                std::lock_guard l(mu_);
                // Locked because requests() copies the vector from the test thread while this runs
                // on the io thread.
                reqs_.push_back(req);
            }
            std::string path(req.target());
            if (path == "/eof") {
                // An old-style answer whose body ends with the connection.
                std::string raw = "HTTP/1.0 200 OK\r\nX-Upstream: eof\r\n\r\nuntil the end";
                co_await asio::async_write(s, asio::buffer(raw), tuple);
                co_return;
            }
            // 11 is HTTP/1.1 in Beast's version numbering.
            http::response<http::string_body> res{http::status::ok, 11};
            res.set("X-Upstream", "yes");
            // Mirrors the request, so a "Connection: close" request has its connection closed
            // after the answer.
            res.keep_alive(req.keep_alive());
            if (path == "/chunked") {
                res.body() = "chunked body";
                res.chunked(true);
            } else if (path == "/post") {
                res.body() = "got " + req.body();
                res.prepare_payload();
            } else if (path == "/big") {
                res.body() = bigBody();
                res.prepare_payload();
            } else if (path == "/missing") {
                res.result(http::status::not_found);
                res.body() = "nope";
                res.prepare_payload();
            } else {
                // Waits 300 ms, long enough for a close to begin while the request is still in
                // progress.
                if (path == "/slow") {
                    asio::steady_timer t(s.get_executor(), 300ms);
                    co_await t.async_wait(tuple);
                }
                res.body() = "hello from upstream";
                res.prepare_payload();
            }
            auto w = co_await http::async_write(s, res, tuple);
            if (std::get<0>(w) || !res.keep_alive()) co_return;
            // The answer still said keep-alive, so the proxy learns of the close only when it next
            // uses this connection.
            if (path == "/then-close") co_return;  // drops the kept connection afterwards
        }
    }

    tcp::acceptor ln_;
    std::mutex mu_;
    std::vector<http::request<http::string_body>> reqs_;
    std::atomic<int> conns_{0};
};

// A TCP server for tunnels: echoes, or says "bye" (or the big body) and closes at once.
class tcpPeer {
  public:
    // When echo is false, serve writes says and returns, and dropping the socket ends the
    // connection.
    tcpPeer(asio::io_context& io, bool echo, std::string_view says = "bye")
        : ln_(io, {asio::ip::make_address("127.0.0.1"), 0}), echo_(echo), says_(says) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    uint16_t port() const { return ln_.local_endpoint().port(); }
    std::string firstBytes() {
        std::lock_guard l(mu_);
        return first_;
    }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto a = co_await ln_.async_accept(tuple);
            if (std::get<0>(a)) co_return;
            asio::co_spawn(ln_.get_executor(), serve(std::move(std::get<1>(a))), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket s) {
        if (!echo_) {
            co_await asio::async_write(s, asio::buffer(says_), tuple);
            co_return;
        }
        char buf[4096];
        bool first = true;
        for (;;) {
            // Only the first read's bytes are kept, so a test can see what reached the far end of
            // a tunnel first.
            auto r = co_await s.async_read_some(asio::buffer(buf), tuple);
            if (std::get<0>(r)) co_return;
            if (first) {
                std::lock_guard l(mu_);
                first_.assign(buf, std::get<1>(r));
                first = false;
            }
            co_await asio::async_write(s, asio::buffer(buf, std::get<1>(r)), tuple);
        }
    }
    tcp::acceptor ln_;
    bool echo_;
    std::string says_;
    std::mutex mu_;
    std::string first_;
};

// A blocking client with a bound on every wait.
class client {
  public:
    // The io_context is driven only by run() below, so every wait happens on the calling thread
    // and within a bound.
    explicit client(uint16_t port) : sock_(io_) {
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(std::string_view raw) { asio::write(sock_, asio::buffer(raw)); }
    void send(std::string_view raw, boost::system::error_code& ec) {
        asio::write(sock_, asio::buffer(raw), ec);
    }
    // The next bytes, or "" at the end of the connection; fails the test on a stall.
    std::string readSome() {
        char buf[4096];
        size_t got = 0;
        // Starts non-zero, so the result counts as success only when the handler reports it.
        boost::system::error_code ec = asio::error::would_block;
        sock_.async_read_some(asio::buffer(buf), [&](auto e, size_t n) {
            ec = e;
            got = n;
        });
        run();
        // Any error, including end of file or the cancel after a stall, gives "".
        return ec ? std::string() : std::string(buf, got);
    }
    // Reads exactly n bytes (fewer at the end of the connection).
    std::string readN(size_t n) {
        std::string out;
        while (out.size() < n) {
            std::string more = readSome();
            if (more.empty()) break;
            out += more;
        }
        return out;
    }
    http::response<http::string_body> response(bool head = false) {
        http::response_parser<http::string_body> p;
        // For an answer to HEAD, the parser must not wait for the body that Content-Length
        // announces.
        p.skip(head);
        boost::system::error_code ec = asio::error::would_block;
        // buf_ is a member, so bytes read past one response are kept for the next.
        http::async_read(sock_, buf_, p, [&](auto e, size_t) { ec = e; });
        run();
        EXPECT_FALSE(ec) << ec.message();
        return p.release();
    }
    bool closedByPeer() { return readSome().empty(); }

  private:
    void run() {
        io_.restart();
        // run_for returns 0 when no handler ran within 5 s, and an io_context that is not stopped
        // still has work pending. Cancelling the socket makes the pending handler complete with an
        // error, and the final run lets it finish before the caller's locals, captured by
        // reference, go out of scope.
        if (io_.run_for(5s) == 0 || !io_.stopped()) {
            ADD_FAILURE() << "no answer within 5 s";
            sock_.cancel();
            io_.restart();
            io_.run();
        }
    }
    asio::io_context io_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
};

class ProxyTest : public ::testing::Test {
  protected:
    // Both proxies share resolve, which looks names up in the names table, and dial; only peerOK
    // differs between them.
    void SetUp() override {
        gwProxy::ops o;
        o.peerOK = [](const asio::ip::address&) { return true; };
        o.resolve =
            [this](const std::string& host) -> asio::awaitable<Result<gwProxy::addressList>> {
            auto it = names.find(host);
            if (it == names.end()) co_return fail("lookup " + host + ": no such host");
            co_return it->second;
        };
        o.dial = [this](const tcp::endpoint& ep) { return dial(ep); };
        auto p = newGwProxyWith(io, "127.0.0.1:0", o);
        ASSERT_TRUE(p) << p.error().msg;
        proxy = *p;
        o.peerOK = nullptr;  // the real LoRa peer test
        // strict keeps the default peer check, which the refusal test expects to answer a loopback
        // client with 403.
        auto s = newGwProxyWith(io, "127.0.0.1:0", o);
        ASSERT_TRUE(s) << s.error().msg;
        strict = *s;
        // The proxies and the servers all run on io on this thread, while the tests talk to them
        // from the main thread.
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The proxies close before the upstream listener stops and before io stops, since close
        // runs as a coroutine on io and closeProxy waits for it.
        if (proxy) closeProxy(proxy);
        if (strict) closeProxy(strict);
        web.stop();
        io.stop();
        runner.join();
    }
    void closeProxy(std::shared_ptr<gwProxy>& p) {
        // The future blocks the calling thread until the coroutine finishes on io's thread, so
        // this must never be called from io's own thread.
        asio::co_spawn(io, p->close(), asio::use_future).get();
        p.reset();
    }
    uint16_t port(const std::shared_ptr<gwProxy>& p) {
        return static_cast<uint16_t>(std::stoi(p->Addr().substr(p->Addr().rfind(':') + 1)));
    }
    // Public test addresses lead to loopback (port 443 to the echo server); the rest fail.
    asio::awaitable<Result<tcp::socket>> dial(const tcp::endpoint& ep) {
        {
            std::lock_guard l(mu);
            // Recorded before any check, so refused dials are counted too.
            dialled.push_back(ep.address().to_string() + ":" + std::to_string(ep.port()));
        }
        // refuse makes even the test address fail, so a test can see how the proxy handles a
        // connect error.
        if (ep.address() != testHost || refuse)
            co_return fail("dial tcp " + ep.address().to_string() + ":" +
                           std::to_string(ep.port()) + ": connect: connection refused");
        // Port 443 goes to the echo server, the port a CONNECT without one defaults to. Any other
        // port is used as given on loopback, so web.port() reaches upstream.
        uint16_t p = ep.port() == 443 ? echo.port() : ep.port();
        tcp::socket s(io);
        auto r = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), p}, tuple);
        if (std::get<0>(r))
            co_return fail("dial tcp " + ep.address().to_string() + ":" + std::to_string(p) +
                           ": connect: connection refused");
        co_return std::move(s);
    }
    std::vector<std::string> dialledNow() {
        std::lock_guard l(mu);
        return dialled;
    }
    std::string url(std::string_view path) {
        // The URL names the public test address, which dial maps back to the upstream's loopback
        // port.
        return "http://203.0.113.5:" + std::to_string(web.port()) + std::string(path);
    }

    // Declared first, so it outlives the servers, sockets and proxies below that use it.
    asio::io_context io;
    upstream web{io};
    tcpPeer echo{io, true};
    tcpPeer closer{io, false};
    tcpPeer bigSender{io, false, bigBody()};
    // web.test resolves only to the test address; private.test and v6.test have no public IPv4
    // address; mixed.test lists a private address before the public one.
    std::map<std::string, gwProxy::addressList> names{
        {"web.test", {testHost}},
        {"private.test", {asio::ip::make_address("10.0.0.5")}},
        {"mixed.test", {asio::ip::make_address("10.0.0.1"), testHost}},
        {"v6.test", {asio::ip::make_address("2001:db8::1")}},
    };
    // Atomic because dial reads it on io's thread while a test sets it from the main thread.
    std::atomic<bool> refuse{false};
    std::mutex mu;
    std::vector<std::string> dialled;
    std::shared_ptr<gwProxy> proxy, strict;
    std::thread runner;
};

// Every refusal is plain text with a newline added, a UTF-8 content type and nosniff.
void expectErrorReply(const http::response<http::string_body>& res, unsigned status,
                      const std::string& body) {
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), body + "\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(LoraPeer, AcceptsOnlyTheLoRaNetworkInEitherForm) {
    const std::pair<const char*, bool> cases[] = {
        {"10.73.0.9", true},         {"::ffff:10.73.0.9", true}, {"10.73.255.255", true},
        {"10.74.0.9", false},        {"10.72.0.9", false},       {"192.168.1.20", false},
        {"::ffff:10.74.0.9", false}, {"2001:db8::a49:9", false}, {"::a49:9", false},
    };
    for (auto [text, want] : cases) EXPECT_EQ(loraPeer(asio::ip::make_address(text)), want) << text;
}

// Where a request-target leads: the address dialled, the Host sent and the origin-form path.
TEST(ProxyRequest, ReadsTheTargetOfEachForm) {
    struct testCase {
        http::verb method;
        const char* target;
        proxyRequestKind kind;
        const char *dial, *host, *path;
    };
    using enum proxyRequestKind;
    // The dial target gains :80 when no port is given, even after a bare colon, while the Host
    // keeps the text as written without the user info. CONNECT defaults to 443. An empty path
    // becomes "/", so "?q" becomes "/?q". Refused: origin-form, https, a missing "//", a second
    // colon, a non-digit port and an unclosed bracket.
    const testCase cases[] = {
        {http::verb::get, "http://example.com/a?b=1", forward, "example.com:80", "example.com",
         "/a?b=1"},
        {http::verb::get, "HTTP://Example.com:8080", forward, "Example.com:8080",
         "Example.com:8080", "/"},
        {http::verb::get, "http://user:pw@host:/x", forward, "host:80", "host:", "/x"},
        {http::verb::post, "http://[2001:db8::1]?q", forward, "[2001:db8::1]:80", "[2001:db8::1]",
         "/?q"},
        {http::verb::connect, "203.0.113.5", tunnel, "203.0.113.5:443", "", ""},
        {http::verb::connect, "example.com:8443", tunnel, "example.com:8443", "", ""},
        {http::verb::get, "/", refused, "", "", ""},
        {http::verb::get, "https://example.com/", refused, "", "", ""},
        {http::verb::get, "http:example.com/", refused, "", "", ""},
        {http::verb::get, "http://a:b:80/", refused, "", "", ""},
        {http::verb::get, "http://host:8o/", refused, "", "", ""},
        {http::verb::get, "http://[::1/", refused, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = classifyProxyRequest(c.method, c.target);
        EXPECT_EQ(r.kind, c.kind);
        // Refused targets have nothing more to check, and tunnels carry only a dial target.
        if (c.kind == refused) continue;
        EXPECT_EQ(r.target, c.dial);
        if (c.kind == forward) {
            EXPECT_EQ(r.hostText, c.host);
            EXPECT_EQ(r.path, c.path);
        }
    }
}

// Every refusal the proxy answers with, each as the peer sees it.
TEST_F(ProxyTest, RefusalsCarryTheirStatusAndText) {
    struct testCase {
        const char* what;
        bool strictPeer;  // asked through the proxy that serves LoRa peers only
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::string notLoRa = "only LoRa network peers may use this proxy";
    const std::string notProxy = "this is a proxy: send absolute http:// URLs or CONNECT";
    const std::string notPublic = "destination is not a public internet address";
    // The strict proxy checks the peer before anything else. On the open one: malformed targets
    // get 400, non-public destinations 403, and lookup or connect failures 502 with the underlying
    // error as the body.
    const testCase cases[] = {
        {"peer outside the network, GET", true, "GET " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n",
         403, notLoRa},
        {"peer outside the network, CONNECT", true,
         "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\n", 403, notLoRa},
        {"plain path", false, "GET / HTTP/1.1\r\nHost: web.test\r\n\r\n", 400, notProxy},
        {"https URL", false, "GET https://web.test/ HTTP/1.1\r\nHost: web.test\r\n\r\n", 400,
         notProxy},
        {"URL without host", false, "GET http:///x HTTP/1.1\r\nHost: x\r\n\r\n", 400, notProxy},
        {"private literal", false, "GET http://192.168.1.1/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
         notPublic},
        {"LoRa literal", false, "GET http://10.73.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
         notPublic},
        {"name with private addresses only", false,
         "GET http://private.test/ HTTP/1.1\r\nHost: x\r\n\r\n", 403, notPublic},
        {"name with IPv6 addresses only", false, "GET http://v6.test/ HTTP/1.1\r\nHost: x\r\n\r\n",
         403, notPublic},
        {"CONNECT to the LoRa network", false,
         "CONNECT 10.73.0.1:22 HTTP/1.1\r\nHost: 10.73.0.1:22\r\n\r\n", 403, notPublic},
        {"name that does not resolve", false, "GET http://nosuch.test/ HTTP/1.1\r\nHost: x\r\n\r\n",
         502, "lookup nosuch.test: no such host"},
        {"CONNECT to a name that does not resolve", false,
         "CONNECT nosuch.test:443 HTTP/1.1\r\nHost: x\r\n\r\n", 502,
         "lookup nosuch.test: no such host"},
        {"upstream refuses", false, "GET http://203.0.113.5:1/ HTTP/1.1\r\nHost: x\r\n\r\n", 502,
         "dial tcp 203.0.113.5:1: connect: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client cl(port(c.strictPeer ? strict : proxy));
        cl.send(c.request);
        expectErrorReply(cl.response(), c.status, c.body);
        // The connection goes on serving after a refusal.
        cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // The follow-up plain path gets 400 from the open proxy, but 403 from the strict one,
        // whose peer check comes first.
        EXPECT_EQ(cl.response().result_int(), c.strictPeer ? 403u : 400u);
    }
    // No refused request reached the upstream, not even those refused after their name was
    // resolved.
    EXPECT_TRUE(web.requests().empty());
}

// The request upstream: origin-form target, the URL's host, every header but the proxy's.
TEST_F(ProxyTest, ForwardsRequestsWithoutTheProxyHeaders) {
    client cl(port(proxy));
    // The client's Host is replaced by the URL's host and port, and the two Proxy-* headers must
    // be dropped; the other headers pass unchanged.
    cl.send("GET " + url("/path?q=1") +
            " HTTP/1.1\r\nHost: ignored.example\r\nProxy-Connection: keep-alive\r\n"
            "Proxy-Authorization: Basic dTpw\r\nX-Custom: a, b\r\nCookie: k=v\r\n"
            "Accept: */*\r\n\r\n");
    auto res = cl.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "hello from upstream");
    EXPECT_EQ(res["X-Upstream"], "yes");

    auto reqs = web.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& up = reqs[0];
    EXPECT_EQ(up.target(), "/path?q=1");
    EXPECT_EQ(up.method(), http::verb::get);
    EXPECT_EQ(up[http::field::host], "203.0.113.5:" + std::to_string(web.port()));
    EXPECT_EQ(up.count("Proxy-Connection"), 0u);
    EXPECT_EQ(up.count(http::field::proxy_authorization), 0u);
    EXPECT_EQ(up["X-Custom"], "a, b");
    EXPECT_EQ(up[http::field::cookie], "k=v");
    EXPECT_EQ(up[http::field::accept], "*/*");
}

// Bodies in each framing reach the other side whole, and the peer's connection carries on.
TEST_F(ProxyTest, RelaysBodiesInEveryFraming) {
    client cl(port(proxy));
    // Covered in turn: a Content-Length body, a chunked request body, a chunked answer, an error
    // status, HEAD, and an answer that ends with its connection, all on one client connection.
    cl.send("POST " + url("/post") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    auto res = cl.response();
    EXPECT_EQ(res.body(), "got abcde");

    cl.send("POST " + url("/post") +
            " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
    EXPECT_EQ(cl.response().body(), "got xyz");

    cl.send("GET " + url("/chunked") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    res = cl.response();
    EXPECT_EQ(res.body(), "chunked body");
    // A chunked upstream answer reaches the client still chunked.
    EXPECT_TRUE(res.chunked());

    cl.send("GET " + url("/missing") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    res = cl.response();
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), "nope");

    cl.send("HEAD " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer to HEAD keeps the Content-Length of "hello from upstream", 19, though no body
    // follows.
    res = cl.response(true);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_length], "19");

    // A body that ends with the upstream connection comes chunked, and the peer stays.
    cl.send("GET " + url("/eof") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    res = cl.response();
    EXPECT_EQ(res.body(), "until the end");
    EXPECT_EQ(res["X-Upstream"], "eof");
    cl.send("GET " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.response().body(), "hello from upstream");
}

// Kept upstream connections are reused, and one the server dropped is not used again.
TEST_F(ProxyTest, ReusesIdleUpstreamConnections) {
    // Three separate clients, one after another, share a single upstream connection, so the pool
    // of idle connections spans clients.
    for (int i = 0; i < 3; ++i) {
        client cl(port(proxy));
        cl.send("GET " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(cl.response().body(), "hello from upstream");
    }
    EXPECT_EQ(web.connections(), 1);

    client cl(port(proxy));
    // After /then-close the upstream drops its kept connection. The next request must open a
    // second one rather than fail, making 2 connections and 3 + 2 = 5 requests.
    cl.send("GET " + url("/then-close") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.response().body(), "hello from upstream");
    cl.send("GET " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.response().body(), "hello from upstream");
    EXPECT_EQ(web.connections(), 2);
    EXPECT_EQ(web.requests().size(), 5u);
}

// The first resolved address that is public is the only one tried; its error is the answer.
TEST_F(ProxyTest, DialPublicTriesPublicIPv4CandidatesOnly) {
    // Runs dialPublic as a coroutine on io and waits for it here; address is captured by
    // reference, which is safe only because get() waits.
    auto dialPublic = [&](std::string address) {
        auto task = [&]() -> asio::awaitable<std::optional<Result<tcp::socket>>> {
            auto r = co_await proxy->dialPublic("tcp", address);
            co_return r;
        };
        return *asio::co_spawn(io, task(), asio::use_future).get();
    };
    auto ok = dialPublic("mixed.test:" + std::to_string(web.port()));
    EXPECT_TRUE(ok);
    EXPECT_THAT(dialledNow(), ElementsAre("203.0.113.5:" + std::to_string(web.port())));

    refuse = true;
    // With refuse set, the same public candidate fails, and its dial error comes back as it is,
    // not tagged as not public.
    auto refused = dialPublic("mixed.test:80");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().msg, "dial tcp 203.0.113.5:80: connect: connection refused");
    EXPECT_FALSE(refused.error().is(errNotPublicTag));

    // An IPv4-mapped form is refused even for a public address; none of these reach dial.
    for (const char* notPublic : {"[::ffff:203.0.113.5]:80", "10.0.0.1:80", "private.test:80"}) {
        auto r = dialPublic(notPublic);
        ASSERT_FALSE(r) << notPublic;
        EXPECT_TRUE(r.error().is(errNotPublicTag)) << notPublic;
        EXPECT_EQ(r.error().msg, "destination is not a public internet address");
    }
    auto noPort = dialPublic("web.test");
    ASSERT_FALSE(noPort);
    EXPECT_EQ(noPort.error().msg, "address web.test: missing port in address");
    // Only the two mixed.test dials happened: the not-public destinations and the missing port
    // fail before any dial.
    EXPECT_EQ(dialledNow().size(), 2u);
}

// A wrapped errNotPublic from the connector still gives 403, with the wrapping text.
TEST_F(ProxyTest, WrappedNotPublicErrorIsRecognised) {
    // Replaces the fixture's open proxy with one whose every dial fails, tagged errNotPublicTag;
    // TearDown closes the new one.
    closeProxy(proxy);
    gwProxy::ops o;
    o.peerOK = [](const asio::ip::address&) { return true; };
    o.dial = [](const tcp::endpoint&) -> asio::awaitable<Result<tcp::socket>> {
        co_return std::unexpected(Error(
            "via upstream chain: destination is not a public internet address", errNotPublicTag));
    };
    auto p = newGwProxyWith(io, "127.0.0.1:0", o);
    ASSERT_TRUE(p);
    proxy = *p;
    for (std::string req : {"GET http://203.0.113.5/ HTTP/1.1\r\nHost: x\r\n\r\n",
                            "CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        client cl(port(proxy));
        cl.send(req);
        expectErrorReply(cl.response(), 403,
                         "via upstream chain: destination is not a public internet address");
    }
}

// Bytes sent right behind CONNECT reach the upstream first, after the exact 200 line.
TEST_F(ProxyTest, ConnectForwardsPipelinedBytesFirst) {
    client cl(port(proxy));
    // No port is given, so the tunnel goes to 443 and the echo server. "hello" follows the request
    // head in the same write.
    cl.send("CONNECT 203.0.113.5 HTTP/1.1\r\nHost: 203.0.113.5\r\n\r\nhello");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The 39-byte established line comes first, then the five echoed bytes.
    EXPECT_EQ(cl.readN(established.size() + 5), established + "hello");
    EXPECT_EQ(echo.firstBytes(), "hello");
    EXPECT_THAT(dialledNow(), ElementsAre("203.0.113.5:443"));
    cl.send("more");
    EXPECT_EQ(cl.readN(4), "more");
}

TEST_F(ProxyTest, UpstreamClosingATunnelClosesTheClient) {
    client cl(port(proxy));
    cl.send("CONNECT 203.0.113.5:" + std::to_string(closer.port()) +
            " HTTP/1.1\r\nHost: x\r\n\r\n");
    // 42 bytes: the 39-byte established line followed by "bye".
    EXPECT_EQ(cl.readN(42), "HTTP/1.1 200 Connection established\r\n\r\nbye");
    boost::system::error_code ec;
    // Writes after the far end closed may still land in buffers or may fail; the loop stops at the
    // first error.
    for (int i = 0; i < 3 && !ec; ++i) cl.send("still talking", ec);  // may fail once closed
    EXPECT_TRUE(cl.closedByPeer());
}

#ifdef __linux__  // the socket table below is Linux's
// The bytes a loopback TCP socket holds unacknowledged, from the system's own table:
// what the proxy's socket towards the peer carries, seen from outside the proxy.
std::optional<uint64_t> txQueue(uint16_t localPort, uint16_t remotePort) {
    // After the heading, each line gives a slot, local and remote "ADDRESS:PORT", a state, then
    // "TX:RX" queue sizes, all in hexadecimal.
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        auto port = [](const std::string& ep) {
            return static_cast<uint16_t>(std::stoul(ep.substr(ep.find(':') + 1), nullptr, 16));
        };
        // The first line whose two ports match is taken; every socket here is on loopback.
        if (port(local) != localPort || port(remote) != remotePort) continue;
        // The transmit queue is the hex before the colon, e.g. 3040 from "00000BE0:00000000".
        return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return std::nullopt;
}

// A peer that connects with the radio's segment size and a small receive buffer, stops
// reading for a while, then reads slowly to the end of the connection; meanwhile it
// watches how much the proxy's socket towards it holds unacknowledged.
struct slowPeer {
    std::string got;
    uint64_t mostHeldWhileStopped = 0;
    uint64_t mostHeld = 0;
    bool ended = false;

    void run(uint16_t proxyPort, const std::string& request) {
        asio::io_context io;
        tcp::socket s(io);
        s.open(tcp::v4());
        // Set before connect so the 190-byte segment size applies from the handshake. The
        // 4096-byte receive buffer makes the window close soon once reading stops.
        int mss = 190;
        ASSERT_EQ(::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss), 0);
        s.set_option(asio::socket_base::receive_buffer_size(4096));
        s.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
        asio::write(s, asio::buffer(request));
        // Non-blocking, so a read returns would_block instead of waiting and watch runs between
        // reads.
        s.non_blocking(true);
        const uint16_t me = s.local_endpoint().port();
        auto watch = [&](uint64_t& most) {
            if (auto q = txQueue(proxyPort, me)) most = std::max(most, *q);
        };
        // For the first 500 ms nothing is read, so the proxy's unacknowledged bytes climb to their
        // peak.
        const auto stopped = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < stopped) {
            watch(mostHeldWhileStopped);
            std::this_thread::sleep_for(2ms);
        }
        // The overall maximum starts from the one seen while stopped.
        mostHeld = mostHeldWhileStopped;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buf[512];
        while (std::chrono::steady_clock::now() < deadline) {
            watch(mostHeld);
            boost::system::error_code ec;
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::eof) {
                ended = true;
                return;
            }
            if (ec && ec != asio::error::would_block) return;
            // On would_block, n is 0, so nothing is appended.
            got.append(buf, n);
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Towards a peer across the radio the proxy keeps at most a few segments unacknowledged,
// however much the upstream has ready, in answers and in tunnels alike; and everything
// still arrives, in order. Other peers get what the system takes at once.
TEST_F(ProxyTest, HoldsBackWritesToPeersAcrossTheRadio) {
    struct testCase {
        const char* what;
        bool paced;
        bool tunnel;
    };
    const testCase cases[] = {
        {"answer to a radio peer", true, false},
        {"tunnel to a radio peer", true, true},
        {"answer to another peer", false, false},
        {"tunnel to another peer", false, true},
    };
    // The bound for paced cases: holdSegments segments of the peer's 190-byte segment size.
    const uint64_t limit = heldSocket::holdSegments * 190;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gwProxy::ops o;
        o.peerOK = [](const asio::ip::address&) { return true; };
        o.dial = [this](const tcp::endpoint& ep) { return dial(ep); };
        // paced decides, per peer address, whether the proxy holds writes back; it reads this
        // iteration's case by reference.
        o.paced = [&c](const asio::ip::address&) { return c.paced; };
        auto p = newGwProxyWith(io, "127.0.0.1:0", o);
        ASSERT_TRUE(p) << p.error().msg;
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        // "Connection: close" makes the answer end with the connection, so peer.ended marks a
        // complete answer.
        const std::string request =
            c.tunnel ? "CONNECT 203.0.113.5:" + std::to_string(bigSender.port()) +
                           " HTTP/1.1\r\nHost: x\r\n\r\n"
                     : "GET " + url("/big") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        slowPeer peer;
        peer.run(port(*p), request);
        EXPECT_TRUE(peer.ended);
        if (c.tunnel) {
            EXPECT_EQ(peer.got, established + bigBody());
        } else {
            EXPECT_THAT(peer.got, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
            EXPECT_THAT(peer.got, ::testing::EndsWith("\r\n\r\n" + bigBody()));
        }
        if (c.paced) {
            EXPECT_GT(peer.mostHeldWhileStopped, 0u);  // the peer's window did close
            EXPECT_LE(peer.mostHeld, limit);
        } else {
            // Unpaced, the proxy writes as much as the socket takes, so more than limit sits
            // unacknowledged while the peer reads nothing.
            EXPECT_GT(peer.mostHeldWhileStopped, limit);
        }
        closeProxy(*p);
    }
}

#endif

// Stands in for the system's send queues of sockets whose peers sit behind one radio: the
// radio carries what was written in the order it was written, a segment per tick, and
// only then is it acknowledged. A stalled connection's peer window is closed: its bytes
// wait in the socket and never reach the radio.
class fakeRadio {
  public:
    // The bytes the radio carries per tick, and the segment size reported for every socket.
    static constexpr uint32_t segment = 178;

    // written is the total the proxy has written on s; any growth since the last call joins the
    // radio's queue in order. The result gives the unacknowledged bytes and the segment size,
    // plus, for a stalled connection, the held count again as the third field (0 otherwise).
    std::optional<platform::tcpSendQueue> queued(tcp::socket& s, uint64_t written) {
        boost::system::error_code ec;
        // A closed or disconnected socket gives nullopt. Connections are keyed by the peer's port,
        // which is the readingPeer's local port.
        const auto peer = s.is_open() ? s.remote_endpoint(ec) : tcp::endpoint();
        if (!s.is_open() || ec) return std::nullopt;
        std::lock_guard l(mu_);
        auto& c = conns_[peer.port()];
        if (written > c.written) {
            fifo_.push_back({peer.port(), written - c.written});
            c.written = written;
        }
        noteOnTheWay();
        const uint64_t held = c.written - c.acked;
        return platform::tcpSendQueue{held, segment, c.stalled ? held : 0};
    }

    void stall(uint16_t port, bool on) {
        std::lock_guard l(mu_);
        conns_[port].stalled = on;
    }

    // Carries one segment, skipping stalled connections; takes a snapshot of what each
    // connection got once `halfway` bytes went in all.
    void tick(uint64_t halfway) {
        std::lock_guard l(mu_);
        uint64_t room = segment;
        // Walks the queue front to back with one segment of room. Stalled entries stay where they
        // are without blocking the ones behind them. E.g. entries A:100 and B:200 with room 178
        // acknowledge all of A and 78 of B, leaving B:122.
        for (auto it = fifo_.begin(); it != fifo_.end() && room > 0;) {
            auto& c = conns_[it->first];
            if (c.stalled) {
                ++it;
                continue;
            }
            const uint64_t n = std::min(room, it->second);
            c.acked += n;
            carried_ += n;
            room -= n;
            it->second -= n;
            it = it->second == 0 ? fifo_.erase(it) : std::next(it);
        }
        // Taken once, at the first tick where the total carried reaches halfway.
        if (carried_ >= halfway && atHalfway_.empty())
            for (auto& [port, c] : conns_) atHalfway_[port] = c.acked;
        noteOnTheWay();
    }

    uint64_t mostOnTheWay() {
        std::lock_guard l(mu_);
        return most_;
    }
    std::map<uint16_t, uint64_t> atHalfway() {
        std::lock_guard l(mu_);
        return atHalfway_;
    }

  private:
    struct conn {
        uint64_t written = 0, acked = 0;
        bool stalled = false;
    };
    // A stalled connection's bytes count as waiting in its socket, not on the radio, so they are
    // left out of the sum.
    void noteOnTheWay() {
        uint64_t sum = 0;
        for (auto& [port, c] : conns_)
            if (!c.stalled) sum += c.written - c.acked;
        most_ = std::max(most_, sum);
    }
    std::mutex mu_;
    std::map<uint16_t, conn> conns_;
    std::list<std::pair<uint16_t, uint64_t>> fifo_;
    uint64_t carried_ = 0, most_ = 0;
    std::map<uint16_t, uint64_t> atHalfway_;
};

// A peer that reads everything to the end of the connection, within a bound.
struct readingPeer {
    asio::io_context io;
    tcp::socket s{io};
    std::string got;
    bool ended = false;
    std::thread reader;

    // Connects in the constructor, so its port is known, and can be stalled, before the request is
    // sent.
    explicit readingPeer(uint16_t proxyPort) {
        s.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
    }
    uint16_t port() const { return s.local_endpoint().port(); }
    void start(const std::string& request) {
        asio::write(s, asio::buffer(request));
        reader = std::thread([this] {
            s.non_blocking(true);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            char buf[4096];
            while (std::chrono::steady_clock::now() < deadline) {
                boost::system::error_code ec;
                size_t n = s.read_some(asio::buffer(buf), ec);
                // Appended before the checks, so bytes returned with an error are kept; on
                // would_block n is 0.
                got.append(buf, n);
                if (ec == asio::error::eof) {
                    ended = true;
                    return;
                }
                if (ec && ec != asio::error::would_block) return;
                // Sleeps only when nothing came, so the reader keeps pace with the proxy.
                if (n == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    void join() {
        if (reader.joinable()) reader.join();
    }
};

// Several connections to peers behind the same radio share one budget: together they keep
// no more on the radio's way than it allows, each of them moves on in turn, a peer that
// stops reading holds none of the others up, and every byte arrives in order.
TEST_F(ProxyTest, HeldConnectionsShareOneBudgetInTurns) {
    struct testCase {
        const char* what;
        int stalled;  // connections whose peers stop reading for a while, then go on
        int moving;
    };
    const testCase cases[] = {
        {"four at once", 0, 4},
        {"two stalled beside two moving", 2, 2},
    };
    const uint64_t budget = uint64_t{radioBudget::budgetSegments} * fakeRadio::segment;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakeRadio radio;
        gwProxy::ops o;
        o.peerOK = [](const asio::ip::address&) { return true; };
        o.dial = [this](const tcp::endpoint& ep) { return dial(ep); };
        o.paced = [](const asio::ip::address&) { return true; };
        o.queued = [&radio](tcp::socket& s, uint64_t written) { return radio.queued(s, written); };
        auto p = newGwProxyWith(io, "127.0.0.1:0", o);
        ASSERT_TRUE(p) << p.error().msg;

        // Answers and tunnels alike.
        const int count = c.stalled + c.moving;
        std::vector<std::unique_ptr<readingPeer>> peers;
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<readingPeer>(port(*p)));
            // The first c.stalled peers are stalled before their requests go out, so their answers
            // wait from the start.
            if (i < c.stalled) radio.stall(peers.back()->port(), true);
        }
        std::atomic<bool> done{false};
        // The halfway mark counts only the moving connections' bytes, since stalled ones carry
        // nothing until they are released.
        const uint64_t movingBytes = uint64_t(c.moving) * bigBody().size();
        std::thread carrier([&] {
            // At most 20000 ticks, about 1 ms apart, ending earlier once done is set.
            for (int i = 0; i < 20000 && !done; ++i) {
                radio.tick(movingBytes / 2);
                std::this_thread::sleep_for(1ms);
            }
        });
        // Even-numbered peers ask for the big answer and odd-numbered ones open a tunnel to
        // bigSender.
        for (int i = 0; i < count; ++i) {
            peers[i]->start(i % 2 ? "CONNECT 203.0.113.5:" + std::to_string(bigSender.port()) +
                                        " HTTP/1.1\r\nHost: x\r\n\r\n"
                                  : "GET " + url("/big") +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        }
        // Only the moving peers are awaited here; stalled ones cannot finish until they are
        // released.
        for (int i = c.stalled; i < count; ++i) peers[i]->join();
        // Taken before the stalled peers are released, so it shows only what the shared budget
        // allowed.
        const uint64_t mostWhileStalled = radio.mostOnTheWay();
        for (int i = 0; i < c.stalled; ++i) {
            EXPECT_FALSE(peers[i]->ended) << "a stalled connection " << i << " ended";
            radio.stall(peers[i]->port(), false);
        }
        for (auto& peer : peers) peer->join();
        done = true;
        carrier.join();

        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            EXPECT_TRUE(peers[i]->ended);
            // Compared whole, but not printed whole.
            const std::string& got = peers[i]->got;
            const std::string head = i % 2 ? established : "HTTP/1.1 200 OK\r\n";
            const std::string tail = (i % 2 ? "" : "\r\n\r\n") + bigBody();
            // Answers are checked by start and end, since their headers vary; a tunnel must be
            // exactly the established line followed by the body.
            EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail) &&
                        (i % 2 == 0 || got.size() == head.size() + tail.size()))
                << got.size() << " bytes, starting " << got.substr(0, 40);
        }
        EXPECT_GT(mostWhileStalled, budget / 2);  // the budget was in use
        EXPECT_LE(mostWhileStalled, budget);
        // A stalled peer's few segments go on their way as soon as its window opens.
        EXPECT_LE(radio.mostOnTheWay(),
                  budget + uint64_t(c.stalled) * heldSocket::holdSegments * fakeRadio::segment);
        // Halfway through, every moving connection has had a fair part of its turns.
        auto half = radio.atHalfway();
        // E.g. with two moving connections, halfway is one body's worth carried in all, and each
        // must by then have at least a quarter of its own body.
        for (int i = c.stalled; i < count; ++i)
            EXPECT_GE(half[peers[i]->port()], bigBody().size() / 4) << "connection " << i;
        closeProxy(*p);
    }
}

// Closing ends idle clients and tunnels at once, lets a request in progress finish, drops
// the kept upstream connections and refuses new clients.
TEST_F(ProxyTest, CloseIsGracefulAndBounded) {
    {
        // warm leaves an idle upstream connection in the pool, which the close must drop, making
        // idleUpstream 0.
        client warm(port(proxy));
        warm.send("GET " + url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        warm.response();
    }
    client idle(port(proxy));
    client tunnelled(port(proxy));
    tunnelled.send("CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(tunnelled.readN(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    client busy(port(proxy));
    busy.send("GET " + url("/slow") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the slow request is under way

    const uint16_t proxyPort = port(proxy);
    auto started = std::chrono::steady_clock::now();
    // close starts while busy's request waits its 300 ms, and the whole answer must still arrive.
    auto closed = asio::co_spawn(io, proxy->close(), asio::use_future);
    EXPECT_EQ(busy.response().body(), "hello from upstream");
    closed.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(tunnelled.closedByPeer());
    EXPECT_TRUE(busy.closedByPeer());
    EXPECT_EQ(proxy->idleUpstream(), 0u);
    // Once reset, the listener is gone, so a new connect to its old port must fail.
    proxy.reset();
    asio::io_context cio;
    tcp::socket s(cio);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
    EXPECT_TRUE(ec);
}

TEST(GwProxyListen, ReportsTheListenerError) {
    asio::io_context io;
    // Holding the port makes newGwProxy's bind fail, producing the error text checked below.
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    auto p = newGwProxy(io, addr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().msg, "listen tcp4 " + addr + ": bind: address already in use");
    auto ok = newGwProxy(io, "127.0.0.1:0");
    ASSERT_TRUE(ok);
    EXPECT_THAT((*ok)->Addr(), ::testing::StartsWith("127.0.0.1:"));
    asio::co_spawn(io, (*ok)->close(), asio::detached);
    io.run();
}

// The system resolver and connector behind the same replies.
TEST(GwProxySystem, ResolvesAndConnectsThroughTheSystem) {
    asio::io_context io;
    upstream web(io);
    gwProxy::ops o;
    o.allow = [](const ip4&) { return true; };
    o.peerOK = [](const asio::ip::address&) { return true; };
    auto p = newGwProxyWith(io, "127.0.0.1:0", o);
    ASSERT_TRUE(p);
    std::thread runner([&] { io.run(); });
    auto proxyPort = static_cast<uint16_t>(std::stoi((*p)->Addr().substr(10)));
    {
        client cl(proxyPort);
        cl.send("GET http://localhost:" + std::to_string(web.port()) +
                "/ HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(cl.response().body(), "hello from upstream");
        cl.send("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n");
        expectErrorReply(cl.response(), 502, "dial tcp 127.0.0.1:1: connect: connection refused");
        // Names under .invalid never resolve, so the 502 body begins with the lookup error.
        cl.send("GET http://nosuch.invalid/ HTTP/1.1\r\nHost: x\r\n\r\n");
        auto res = cl.response();
        EXPECT_EQ(res.result_int(), 502u);
        EXPECT_THAT(res.body(), ::testing::StartsWith("lookup nosuch.invalid: "));
    }
    asio::co_spawn(io, (*p)->close(), asio::use_future).get();
    web.stop();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace tallwyn::testing
