/*
 * Exercises the helper's plain HTTP side over real connections. It covers the exact `/info` body
 * and its CORS headers per origin, preflight answers, refusals and unknown paths. It also checks
 * the busy flag while a page is connected, `/serial` without an upgrade, and a request head that
 * never finishes.
 */
#include <gtest/gtest.h>

#include "fixture.h"

using namespace fixture;

TEST(HttpEndpoints, InfoAndCors) {
    // The extra entry is checked further down: that origin gets a 200 like the local ones.
    helper h({"https://app.example:8443"});
    const std::string body =
        R"({"app":"tallwyn-link","busy":false,"net":{"active":false,"tx":0,"rx":0,"drop":0,"sharing":false,"using_gateway":false,"queued":0,"shaped_drops":0,"own_internet":false},"version":")" +
        std::string(tallwyn::appVersion) +
        "\"}"
        "\n";

    auto plain = httpCall(h.port, http::verb::get, "/info");
    EXPECT_EQ(plain.result_int(), 200);
    EXPECT_EQ(plain.body(), body);
    EXPECT_EQ(plain[http::field::content_type], "application/json");
    // A request without an `Origin` header gets no CORS headers.
    EXPECT_EQ(plain.find("Access-Control-Allow-Origin"), plain.end());

    // POST is answered like GET even though the allowed methods name only GET and OPTIONS.
    for (auto method : {http::verb::get, http::verb::post}) {
        auto res = httpCall(h.port, method, "/info", "http://localhost:5173");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), body);
        EXPECT_EQ(res["Access-Control-Allow-Origin"], "http://localhost:5173");
        EXPECT_EQ(res["Vary"], "Origin");
        EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");
        EXPECT_EQ(res["Access-Control-Allow-Methods"], "GET, OPTIONS");
    }
    auto extra = httpCall(h.port, http::verb::get, "/info", "https://app.example:8443");
    EXPECT_EQ(extra.result_int(), 200);

    auto pre = httpCall(h.port, http::verb::options, "/info", "http://board.local:81");
    EXPECT_EQ(pre.result_int(), 204);
    EXPECT_EQ(pre.body(), "");
    EXPECT_EQ(pre["Access-Control-Allow-Origin"], "http://board.local:81");

    // The empty string makes `httpCall` leave out `Origin`, so a preflight without an origin is
    // refused as well.
    for (std::string origin : {"https://evil.example", ""}) {
        auto res = httpCall(h.port, http::verb::options, "/info", origin);
        EXPECT_EQ(res.result_int(), 403) << origin;
        EXPECT_EQ(res.body(), "");
    }
    auto refused = httpCall(h.port, http::verb::get, "/info", "https://evil.example");
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(refused.body(), "origin not allowed\n");
    EXPECT_EQ(refused.find("Access-Control-Allow-Origin"), refused.end());

    for (std::string path : {"/", "/info/x", "/infox", "/serialx", "/favicon.ico"})
        EXPECT_EQ(httpCall(h.port, http::verb::get, path).result_int(), 404) << path;
    EXPECT_EQ(httpCall(h.port, http::verb::get, "/info?x=1").result_int(), 200);
}

TEST(HttpEndpoints, BusyWhileAPageIsConnected) {
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, "http://localhost"));
    // Reading the hello first makes sure the session exists before `/info` is asked.
    p.read();
    EXPECT_NE(httpCall(h.port, http::verb::get, "/info").body().find(R"("busy":true)"),
              std::string::npos);
}

TEST(HttpEndpoints, SerialWithoutUpgradeIsRefusedByTheHandshake) {
    logCapture log;
    helper h;
    auto res = httpCall(h.port, http::verb::get, "/serial", "http://localhost");
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_TRUE(log.waitFor("ws accept: "));
}

TEST(HttpEndpoints, SlowRequestHeadIsDropped) {
    helper h;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), h.port));
    asio::write(s, asio::buffer(std::string("GET /info HTTP/1.1\r\nHost: x\r\n")));
    // The rest of the head never comes; the helper hangs up after its 5 s limit.
    char c;
    beast::error_code ec;
    bool done = false;
    // A one-byte read completes only when the helper sends or closes. `eof` shows that it hung up,
    // and `run_for` caps the wait at 10 s.
    s.async_read_some(asio::buffer(&c, 1), [&](beast::error_code e, size_t) {
        ec = e;
        done = true;
    });
    io.run_for(10s);
    EXPECT_TRUE(done);
    EXPECT_EQ(ec, asio::error::eof);
}
