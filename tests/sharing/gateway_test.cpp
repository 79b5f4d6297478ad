// The userspace gateway without radio: packets are injected as a LoRa peer would send
// them, the gateway's answers are read from its send function, and the internet side is
// a loopback server or a dialer under the test's control.

#include "sharing/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/sharing/gwpeer.h"
#include "tests/support/logcapture.h"

using namespace tallwyn;
using namespace tallwyn::testpkt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const ip4 peerAddr{10, 73, 1, 2};
const ip4 site{203, 0, 113, 5};

class gatewayTest : public ::testing::Test {
  protected:
    asio::io_context io;
    std::vector<bytes> sent;
    std::vector<std::string> dialed;
    std::unique_ptr<gateway> gw;
    uint16_t tcpPort = 0;  // loopback server standing in for the internet
    uint16_t udpPort = 0;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> accepted;

    ~gatewayTest() override { closeGateway(); }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Running out of work stops the context; later work must still run.
            if (io.stopped()) io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }
    void runFor(std::chrono::milliseconds d) {
        auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) {
            if (io.stopped()) io.restart();
            io.run_one_for(5ms);
        }
    }

    void listen() {
        acceptor.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcpPort = acceptor->local_endpoint().port();
        acceptNext();
    }
    void acceptNext() {
        acceptor->async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            accepted.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            acceptNext();
        });
    }

    // Sends every flow to the loopback servers, recording what the gateway asked for.
    gateway::dialFn loopbackDial() {
        return
            [this](std::string network, std::string address) -> asio::awaitable<Result<netConn>> {
                dialed.push_back(network + " " + address);
                uint16_t port = network == "tcp" ? tcpPort : udpPort;
                co_return co_await dialInternet(network, "127.0.0.1:" + std::to_string(port));
            };
    }
    // A dialer whose connection never opens.
    gateway::dialFn silentDial() {
        return
            [this](std::string network, std::string address) -> asio::awaitable<Result<netConn>> {
                dialed.push_back(network + " " + address);
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return fail("cancelled");
            };
    }

    void start(gateway::dialFn dial, gwTimings t = {}) {
        auto allow = [](const ip4& a) { return a[0] != 10 && a[0] != 192; };
        auto r = gateway::newGatewayWith(
            io.get_executor(), [this](bytes p) { sent.push_back(std::move(p)); }, allow,
            std::move(dial), t);
        ASSERT_TRUE(r) << r.error().msg;
        gw = std::move(*r);
    }

    void closeGateway() {
        if (!gw) return;
        bool closed = false;
        asio::co_spawn(io, gw->close(), [&](std::exception_ptr) { closed = true; });
        EXPECT_TRUE(runUntil([&] { return closed; }));
        gw.reset();
    }

    // The next packet from the gateway to the peer's port that matches want.
    // Packets before index from are not looked at.
    std::optional<parsed> waitFor(uint16_t port, const std::function<bool(const parsed&)>& want,
                                  std::chrono::milliseconds limit = 5000ms, size_t from = 0) {
        std::optional<parsed> hit;
        size_t seen = from;
        runUntil(
            [&] {
                for (; seen < sent.size() && !hit; ++seen) {
                    auto p = parse(sent[seen]);
                    if (p && p->dport == port && want(*p)) hit = p;
                }
                return hit.has_value();
            },
            limit);
        return hit;
    }

    // A TCP connection from the peer's port through the gateway to site:80.
    struct conn {
        uint16_t port;
        uint32_t seq;  // the peer's next sequence number
        uint32_t ack;  // the next one expected from the gateway
    };
    std::optional<conn> handshake(uint16_t port) {
        gw->inject(tcpSeg(peerAddr, port, site, 80, 1000, 0, SYN, {}, true));
        auto synack = waitFor(port, [](const parsed& p) { return p.flags == (SYN | ACK); });
        if (!synack) return std::nullopt;
        EXPECT_EQ(synack->src, site);
        EXPECT_EQ(synack->sport, 80);
        EXPECT_EQ(synack->ack, 1001u);
        EXPECT_EQ(synack->mss, 190);
        EXPECT_TRUE(synack->checksumsOK);
        conn c{port, 1001, synack->seq + 1};
        gw->inject(tcpSeg(peerAddr, port, site, 80, c.seq, c.ack, ACK));
        return c;
    }
    void sendData(conn& c, const std::string& d, uint8_t extra = 0) {
        gw->inject(tcpSeg(peerAddr, c.port, site, 80, c.seq, c.ack, ACK | PSH | extra, d));
        c.seq += static_cast<uint32_t>(d.size()) + (extra & FIN ? 1 : 0);
    }

    std::string readServer(asio::ip::tcp::socket& s, size_t n) {
        std::string got(n, '\0');
        bool done = false;
        asio::async_read(s, asio::buffer(got),
                         [&](boost::system::error_code, size_t) { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        return got;
    }
};

TEST_F(gatewayTest, carriesATcpExchangeBothWaysAndEndsWithTheServer) {
    listen();
    start(loopbackDial());
    auto c = handshake(40000);
    ASSERT_TRUE(c);
    EXPECT_EQ(dialed, std::vector<std::string>{"tcp 203.0.113.5:80"});
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1 && gw->flows() == 1; }));
    EXPECT_EQ(gw->TCP(), 1u);

    sendData(*c, "hello");
    EXPECT_EQ(readServer(*accepted[0], 5), "hello");
    auto acked = waitFor(c->port, [&](const parsed& p) { return p.ack == c->seq; });
    EXPECT_TRUE(acked);

    asio::write(*accepted[0], asio::buffer(std::string("world")));
    auto reply = waitFor(c->port, [](const parsed& p) { return !p.data.empty(); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "world");
    EXPECT_EQ(reply->src, site);
    EXPECT_EQ(reply->seq, c->ack);
    EXPECT_TRUE(reply->checksumsOK);
    c->ack += 5;
    gw->inject(tcpSeg(peerAddr, c->port, site, 80, c->seq, c->ack, ACK));

    // The internet side ends first: the peer gets a FIN and the flow is gone.
    accepted[0]->close();
    auto fin = waitFor(c->port, [](const parsed& p) { return p.flags & FIN; });
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->seq, c->ack);
    EXPECT_TRUE(runUntil([&] { return gw->flows() == 0; }));
    EXPECT_EQ(gw->Refused(), 0u);
}

// When the server sends its last bytes and closes, the FIN waits until the peer has
// acknowledged them: on the radio it would otherwise overtake them, and if it rode on the
// last segment, losing that one segment would hold up the whole answer. A peer that never
// acknowledges still gets the FIN after the drain limit.
TEST_F(gatewayTest, theServersEndFollowsItsDataOnceTheyAreAcknowledged) {
    listen();
    gwTimings t;
    t.finDrain = 1500ms;
    start(loopbackDial(), t);
    for (uint16_t port : {40010, 40011}) {
        const bool peerAcks = port == 40010;
        auto c = handshake(port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(runUntil([&] { return accepted.size() == size_t(port - 40009); }));
        size_t mark = sent.size();
        asio::write(*accepted.back(), asio::buffer(std::string("the last words")));
        accepted.back()->close();
        auto data = waitFor(
            port, [](const parsed& p) { return !p.data.empty(); }, 5000ms, mark);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->data, "the last words");
        EXPECT_FALSE(data->flags & FIN) << "the FIN rode on the data";
        auto early = waitFor(
            port, [](const parsed& p) { return p.flags & FIN; }, 700ms, mark);
        EXPECT_FALSE(early) << "FIN before the data was acknowledged";
        if (peerAcks) {
            c->ack += 14;
            gw->inject(tcpSeg(peerAddr, port, site, 80, c->seq, c->ack, ACK));
        }
        auto fin = waitFor(
            port, [](const parsed& p) { return p.flags & FIN; }, 5000ms, mark);
        ASSERT_TRUE(fin);
        EXPECT_EQ(fin->seq, data->seq + 14);
        EXPECT_TRUE(fin->data.empty());
    }
    EXPECT_TRUE(runUntil([&] { return gw->flows() == 0; }, 10000ms));
}

// A segment lost on the air is resent on the peer's first duplicate acknowledgement, not
// after lwIP's three or its timer (seconds here), even when the duplicates carry
// different windows, as a peer holding segments past the hole sends them; where the
// short last segment of an answer may have overtaken the others in the pacer, one
// duplicate proves nothing and the resend waits for a second.
TEST_F(gatewayTest, aLostSegmentIsResentOnTheDuplicateAcknowledgementsThatShowIt) {
    struct row {
        const char* name;
        size_t bytes;
        bool serverEnds;
        int dupacks;  // the duplicate that brings the resend
        bool windowMoves;
    };
    const row rows[] = {
        {"four full segments", 4 * 190, false, 1, false},
        {"four full segments, the window moving", 4 * 190, false, 1, true},
        {"a short last segment behind the hole", 3 * 190 + 30, true, 2, true},
    };
    listen();
    start(loopbackDial());
    uint16_t port = 40300;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = handshake(++port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(runUntil([&] { return accepted.size() == size_t(port - 40300); }));
        size_t mark = sent.size();
        asio::write(*accepted.back(), asio::buffer(std::string(r.bytes, 'x')));
        if (r.serverEnds) accepted.back()->shutdown(asio::socket_base::shutdown_send);
        const uint32_t hole = c->ack;
        const uint32_t end = hole + static_cast<uint32_t>(r.bytes);
        ASSERT_TRUE(waitFor(
            port, [&](const parsed& p) { return p.seq + p.data.size() == end; }, 5000ms, mark))
            << "the flight was not sent";
        // The first segment is lost: every later one brings back the same acknowledgement.
        for (int d = 1; d <= r.dupacks; ++d) {
            size_t before = sent.size();
            auto wnd = static_cast<uint16_t>(r.windowMoves ? 0xFFFF - d * 190 : 0xFFFF);
            gw->inject(tcpSeg(peerAddr, port, site, 80, c->seq, hole, ACK, {}, false, wnd));
            auto resent = waitFor(
                port, [&](const parsed& p) { return p.seq == hole && !p.data.empty(); }, 600ms,
                before);
            if (d < r.dupacks) {
                EXPECT_FALSE(resent) << "resent after " << d << " duplicate(s)";
            } else {
                ASSERT_TRUE(resent) << "not resent after " << d << " duplicate(s)";
                EXPECT_EQ(resent->data.size(), 190u);
            }
        }
        // Only the hole went again.
        size_t data = 0;
        for (size_t i = mark; i < sent.size(); ++i) {
            auto p = parse(sent[i]);
            if (p && p->dport == port && !p->data.empty()) data++;
        }
        EXPECT_EQ(data, (r.bytes + 189) / 190 + 1);
        // The repaired flight is acknowledged and the flow carries on.
        gw->inject(tcpSeg(peerAddr, port, site, 80, c->seq, end, ACK));
        if (r.serverEnds) {
            EXPECT_TRUE(waitFor(
                port, [&](const parsed& p) { return (p.flags & FIN) && p.seq == end; }, 3000ms,
                mark));
        }
    }
}

// Two segments of one flight lost: the acknowledgement that the first resend brings stops
// at the second hole, which, sent before that resend, is lost too and goes at once.
TEST_F(gatewayTest, aSecondHoleInTheFlightIsResentOnThePartialAcknowledgement) {
    listen();
    start(loopbackDial());
    auto c = handshake(40350);
    ASSERT_TRUE(c);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    size_t mark = sent.size();
    asio::write(*accepted[0], asio::buffer(std::string(4 * 190, 'x')));
    const uint32_t first = c->ack, second = first + 2 * 190;
    ASSERT_TRUE(waitFor(
        c->port, [&](const parsed& p) { return p.seq == first + 3 * 190; }, 5000ms, mark));
    // The second and the fourth segments arrive; the first and the third do not.
    size_t before = sent.size();
    gw->inject(tcpSeg(peerAddr, c->port, site, 80, c->seq, first, ACK));
    ASSERT_TRUE(waitFor(
        c->port, [&](const parsed& p) { return p.seq == first && !p.data.empty(); }, 600ms,
        before));
    gw->inject(tcpSeg(peerAddr, c->port, site, 80, c->seq, first, ACK));
    // The first resend arrives.
    before = sent.size();
    gw->inject(tcpSeg(peerAddr, c->port, site, 80, c->seq, second, ACK));
    auto resent = waitFor(
        c->port, [&](const parsed& p) { return p.seq == second && !p.data.empty(); }, 600ms,
        before);
    ASSERT_TRUE(resent) << "the second hole waited for the timer";
    EXPECT_EQ(resent->data.size(), 190u);
}

// While the pacer's queue fills, round trips grow from a fraction of a second to about
// 2.5 s, and lwIP's resend timer, estimated from them, grows past 6 s; since the pacer
// sends nothing older than 3 s, a segment whose acknowledgement is not back 4 s after the
// last one is resent then.
TEST_F(gatewayTest, theResendTimerStaysNearFourSecondsWhenRoundTripsGrow) {
    listen();
    start(loopbackDial());
    auto c = handshake(40400);
    ASSERT_TRUE(c);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    asio::write(*accepted[0], asio::buffer(std::string(40 * 190, 'x')));
    uint32_t acked = c->ack;
    auto highest = [&] {
        uint32_t h = acked;
        for (auto& b : sent) {
            auto p = parse(b);
            if (p && p->dport == c->port && !p->data.empty())
                h = std::max(h, p->seq + static_cast<uint32_t>(p->data.size()));
        }
        return h;
    };
    // Each round the peer acknowledges the whole flight, a little later each time.
    for (auto wait : {600ms, 1000ms, 1600ms, 2000ms, 2400ms}) {
        ASSERT_TRUE(runUntil([&] { return highest() > acked; }));
        runFor(wait);
        acked = highest();
        gw->inject(tcpSeg(peerAddr, c->port, site, 80, c->seq, acked, ACK));
    }
    // The next flight is lost whole.
    auto lastAck = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return highest() > acked; }));
    auto resent = waitFor(
        c->port, [&](const parsed& p) { return p.seq == acked && !p.data.empty(); }, 8000ms,
        sent.size());
    ASSERT_TRUE(resent);
    auto after = std::chrono::steady_clock::now() - lastAck;
    EXPECT_GE(after, 3800ms);
    EXPECT_LE(after, 4700ms);
}

// Flows answering at once share one send buffer's worth of segments towards the peers, as
// much as the pacer sends before its age limit, except that each may always have one
// segment out (a silent peer holds up no one); what one flow has acknowledged lets the
// others go on.
TEST_F(gatewayTest, flowsAnsweringAtOnceShareOneFlightTowardsThePeers) {
    listen();
    start(loopbackDial());
    std::vector<conn> conns;
    for (uint16_t port : {40500, 40501, 40502}) {
        auto c = handshake(port);
        ASSERT_TRUE(c);
        conns.push_back(*c);
    }
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 3; }));
    size_t mark = sent.size();
    for (auto& s : accepted) asio::write(*s, asio::buffer(std::string(4 * 190, 'x')));
    // Bytes of each flow the gateway has sent, counted once per sequence number.
    auto sentBytes = [&](const conn& c) {
        uint32_t end = c.ack;
        for (size_t i = mark; i < sent.size(); ++i) {
            auto p = parse(sent[i]);
            if (p && p->dport == c.port && !p->data.empty())
                end = std::max(end, p->seq + static_cast<uint32_t>(p->data.size()));
        }
        return end - c.ack;
    };
    auto total = [&] {
        uint32_t n = 0;
        for (auto& c : conns) n += sentBytes(c);
        return n;
    };
    ASSERT_TRUE(runUntil([&] { return total() >= 5 * 190; }));
    runFor(500ms);
    // Four segments of the first flow fill most of the share; the other two get one each.
    EXPECT_LE(total(), 6u * 190) << "sent before any acknowledgement";
    for (auto& c : conns) EXPECT_GE(sentBytes(c), 190u) << "flow " << c.port << " held up";
    // The peer acknowledges what it got, flow by flow, until every answer is through.
    for (int round = 0; round < 20 && total() < 3 * 4 * 190; ++round) {
        for (auto& c : conns) {
            uint32_t got = c.ack + sentBytes(c);
            gw->inject(tcpSeg(peerAddr, c.port, site, 80, c.seq, got, ACK));
        }
        runFor(300ms);
    }
    for (auto& c : conns) EXPECT_EQ(sentBytes(c), 4u * 190) << "flow " << c.port;
}

TEST_F(gatewayTest, peerFinDeliversWhatWasReadThenEndsTheWholeFlow) {
    listen();
    start(loopbackDial());
    auto c = handshake(40001);
    ASSERT_TRUE(c);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));

    sendData(*c, "GET / HTTP/1.0\r\n\r\n", FIN);
    EXPECT_EQ(readServer(*accepted[0], 18), "GET / HTTP/1.0\r\n\r\n");
    // The server sees the end of the request, and the gateway closes towards the peer.
    char b;
    boost::system::error_code ec;
    bool ended = false;
    accepted[0]->async_read_some(asio::buffer(&b, 1), [&](boost::system::error_code e, size_t) {
        ec = e;
        ended = true;
    });
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(waitFor(c->port, [](const parsed& p) { return p.flags & FIN; }));
    EXPECT_TRUE(runUntil([&] { return gw->flows() == 0; }));
}

// Peer data is acknowledged to lwIP only once the internet socket took it: with a server
// that does not read, the window the gateway offers closes; once the server reads,
// everything arrives in order.
TEST_F(gatewayTest, aStalledServerClosesThePeersWindowAndNothingIsLost) {
    listen();
    acceptor->set_option(asio::socket_base::receive_buffer_size(2048));
    start([this](std::string, std::string) -> asio::awaitable<Result<netConn>> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        s.open(asio::ip::tcp::v4());
        s.set_option(asio::socket_base::send_buffer_size(2048));
        auto r = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), tcpPort},
                                          asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(r)) co_return fail("connect failed");
        co_return netConn{std::move(s)};
    });
    auto c = handshake(40200);
    ASSERT_TRUE(c);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));

    auto pattern = [](size_t i) { return static_cast<char>('a' + i * 7 % 26); };
    uint32_t base = c->seq;
    uint32_t acked = base;
    uint16_t wnd = 4096;
    size_t scanned = 0;
    bool closedWindow = false;
    for (int i = 0; i < 3000 && !closedWindow; ++i) {
        uint32_t inflight = c->seq - acked;
        if (inflight < wnd) {
            size_t n = std::min<size_t>(1000, wnd - inflight);
            std::string d;
            for (size_t k = 0; k < n; ++k) d.push_back(pattern(c->seq - base + k));
            sendData(*c, d);
        }
        runFor(2ms);
        for (; scanned < sent.size(); ++scanned) {
            auto p = parse(sent[scanned]);
            if (!p || p->dport != c->port || !(p->flags & ACK)) continue;
            acked = p->ack;
            wnd = p->wnd;
        }
        closedWindow = wnd == 0 && acked == c->seq;
    }
    ASSERT_TRUE(closedWindow) << "the window never closed; " << (c->seq - base) << " bytes taken";
    size_t total = c->seq - base;

    size_t mark = sent.size();
    std::string got = readServer(*accepted[0], total);
    ASSERT_EQ(got.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(got[i], pattern(i)) << "at byte " << i;
    EXPECT_TRUE(waitFor(
        c->port, [](const parsed& p) { return p.wnd > 0; }, 5000ms, mark))
        << "the window did not reopen";
}

// The SYN waits for the internet side; a connection that cannot open is reset from the
// address the peer dialled, and nothing is counted.
TEST_F(gatewayTest, synIsHeldWhileDiallingAndResetWhenTheInternetSideFails) {
    struct row {
        const char* name;
        bool silent;
    };
    for (const row& r : {row{"refused", false}, row{"no answer within the time-out", true}}) {
        SCOPED_TRACE(r.name);
        sent.clear();
        dialed.clear();
        tcpPort = 1;  // nothing listens there: refused at once
        start(r.silent ? silentDial() : loopbackDial(), gwTimings{400ms, 60000ms});
        auto t0 = std::chrono::steady_clock::now();
        bytes syn = tcpSeg(peerAddr, 40100, site, 80, 5000, 0, SYN);
        gw->inject(syn);
        if (r.silent) {
            runFor(150ms);
            gw->inject(syn);  // a retransmission while dialling
            runFor(100ms);
            EXPECT_TRUE(sent.empty()) << "nothing may answer before the internet side opened";
        }
        auto rst = waitFor(40100, [](const parsed& p) { return p.flags & RST; });
        ASSERT_TRUE(rst);
        if (r.silent) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
        }
        EXPECT_EQ(dialed.size(), 1u);
        EXPECT_EQ(rst->src, site);
        EXPECT_EQ(rst->sport, 80);
        EXPECT_EQ(rst->ack, 5001u);
        EXPECT_TRUE(rst->flags & ACK);
        EXPECT_TRUE(rst->checksumsOK);
        EXPECT_EQ(gw->TCP(), 0u);
        EXPECT_EQ(gw->Refused(), 0u);
        closeGateway();
    }
}

TEST_F(gatewayTest, atMost32RequestsInProgressTheRestDroppedSilently) {
    start(silentDial());
    for (uint16_t i = 0; i < 33; ++i) gw->inject(tcpSeg(peerAddr, 41000 + i, site, 80, 1, 0, SYN));
    ASSERT_TRUE(runUntil([&] { return dialed.size() == 32; }));
    runFor(200ms);
    EXPECT_EQ(dialed.size(), 32u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(gw->Refused(), 0u);
}

TEST_F(gatewayTest, sixtyFourFlowsAtMostTheNextIsRefusedUntilOneEnds) {
    asio::ip::udp::socket sink(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    udpPort = sink.local_endpoint().port();
    listen();
    start(loopbackDial(), gwTimings{15000ms, 1500ms});
    for (uint16_t i = 0; i < 64; ++i) gw->inject(udpDgram(peerAddr, 50000 + i, site, 53, "q"));
    ASSERT_TRUE(runUntil([&] { return gw->flows() == 64; }));
    EXPECT_EQ(gw->UDP(), 64u);

    gw->inject(tcpSeg(peerAddr, 42000, site, 80, 77, 0, SYN));
    auto rst = waitFor(42000, [](const parsed& p) { return p.flags & RST; });
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->ack, 78u);
    EXPECT_EQ(gw->Refused(), 1u);
    gw->inject(udpDgram(peerAddr, 50064, site, 53, "q"));
    runFor(100ms);
    EXPECT_EQ(gw->Refused(), 2u);
    EXPECT_EQ(gw->flows(), 64);
    EXPECT_EQ(gw->UDP(), 64u);

    // The UDP flows fall idle; then a connection goes through.
    ASSERT_TRUE(runUntil([&] { return gw->flows() == 0; }));
    ASSERT_TRUE(handshake(42001));
    EXPECT_TRUE(runUntil([&] { return gw->flows() == 1; }));
    EXPECT_EQ(gw->TCP(), 1u);
}

TEST_F(gatewayTest, udpRepliesComeFromTheDialledAddressAndTheFlowEndsWhenIdle) {
    asio::ip::udp::socket echo(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    udpPort = echo.local_endpoint().port();
    start(loopbackDial(), gwTimings{15000ms, 400ms});
    gw->inject(udpDgram(peerAddr, 5353, site, 53, "ping"));

    char buf[64];
    asio::ip::udp::endpoint from;
    size_t got = 0;
    echo.async_receive_from(asio::buffer(buf), from,
                            [&](boost::system::error_code, size_t n) { got = n; });
    ASSERT_TRUE(runUntil([&] { return got > 0; }));
    EXPECT_EQ(std::string(buf, got), "ping");
    EXPECT_EQ(dialed, std::vector<std::string>{"udp 203.0.113.5:53"});
    echo.send_to(asio::buffer(std::string("pong")), from);
    auto reply = waitFor(5353, [](const parsed& p) { return p.proto == 17; });
    auto repliedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->src, site);
    EXPECT_EQ(reply->sport, 53);
    EXPECT_EQ(reply->dst, peerAddr);
    EXPECT_EQ(reply->data, "pong");
    EXPECT_TRUE(reply->checksumsOK);
    EXPECT_EQ(gw->UDP(), 1u);
    EXPECT_EQ(gw->flows(), 1);

    // A second datagram of the same exchange uses the open flow.
    gw->inject(udpDgram(peerAddr, 5353, site, 53, "again"));
    got = 0;
    echo.async_receive_from(asio::buffer(buf), from,
                            [&](boost::system::error_code, size_t n) { got = n; });
    ASSERT_TRUE(runUntil([&] { return got > 0; }));
    EXPECT_EQ(std::string(buf, got), "again");
    EXPECT_EQ(gw->UDP(), 1u);

    // The internet direction fell silent first.
    ASSERT_TRUE(runUntil([&] { return gw->flows() == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - repliedAt, 350ms);
}

TEST_F(gatewayTest, refusedAndMalformedPacketsReachNoHandler) {
    start(silentDial());
    bytes longer = udpDgram(peerAddr, 1, site, 53, "x");
    longer[3]++;  // total length one more than the packet
    bytes v6 = udpDgram(peerAddr, 1, site, 53, "x");
    v6[0] = 0x60;
    struct row {
        const char* name;
        bytes pkt;
        uint64_t refused;
    };
    const row rows[] = {
        {"private TCP destination", tcpSeg(peerAddr, 1, {192, 168, 1, 1}, 80, 1, 0, SYN), 1},
        {"private UDP destination", udpDgram(peerAddr, 1, {10, 0, 0, 1}, 53, "x"), 1},
        {"total length past the end", longer, 0},
        {"not IPv4", v6, 0},
        {"truncated header", bytes(longer.begin(), longer.begin() + 19), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t before = gw->Refused();
        gw->inject(r.pkt);
        gw->inject(r.pkt);
        runFor(50ms);
        EXPECT_EQ(gw->Refused() - before, 2 * r.refused);
    }
    EXPECT_TRUE(dialed.empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(gatewayTest, closeEndsOpenFlowsLogsTheCountersAndFreesTheStack) {
    tallwyn::testing::logCapture log;
    asio::ip::udp::socket sink(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    udpPort = sink.local_endpoint().port();
    listen();
    start(loopbackDial());
    auto second = gateway::newGatewayWith(
        io.get_executor(), [](bytes) {}, [](const ip4&) { return true; }, loopbackDial());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().msg.rfind("gateway: CreateNIC: ", 0), 0u);

    ASSERT_TRUE(handshake(43000));
    ASSERT_TRUE(handshake(43001));
    gw->inject(udpDgram(peerAddr, 43002, site, 53, "q"));
    gw->inject(udpDgram(peerAddr, 43003, {192, 168, 0, 1}, 53, "q"));
    ASSERT_TRUE(runUntil([&] { return gw->flows() == 3 && accepted.size() == 2; }));

    closeGateway();
    EXPECT_TRUE(log.text().find("gateway: closed (2 TCP, 1 UDP flows, 1 refused)") !=
                std::string::npos)
        << log.text();
    // The internet side of every TCP flow was closed.
    for (auto& s : accepted) {
        char b;
        boost::system::error_code ec;
        s->read_some(asio::buffer(&b, 1), ec);
        EXPECT_TRUE(ec) << "the server's connection is still open";
    }
    // The stack is free for the next period of sharing.
    start(loopbackDial());
    EXPECT_EQ(gw->TCP(), 0u);
}

// The bridge injects from its own thread while the io thread runs the gateway; the
// counters are read from a third place.
TEST(gatewayThreads, injectAndCountersFromOtherThreads) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::ip::udp::socket echo(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    uint16_t port = echo.local_endpoint().port();
    std::atomic<int> sentCount{0};
    auto r = gateway::newGatewayWith(
        io.get_executor(), [&](bytes) { sentCount++; }, [](const ip4& a) { return a[0] != 192; },
        [port](std::string network, std::string) -> asio::awaitable<Result<netConn>> {
            co_return co_await dialInternet(network, "127.0.0.1:" + std::to_string(port));
        });
    ASSERT_TRUE(r);
    auto gw = std::move(*r);
    std::thread runner([&] { io.run(); });
    for (uint16_t i = 0; i < 8; ++i) {
        gw->inject(udpDgram(peerAddr, static_cast<uint16_t>(6000 + i), site, 53, "q"));
        gw->inject(udpDgram(peerAddr, 6000, {192, 168, 0, 1}, 53, "q"));
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (gw->flows() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gw->flows(), 8);
    EXPECT_EQ(gw->UDP(), 8u);
    EXPECT_EQ(gw->Refused(), 8u);
    auto closed = asio::co_spawn(io, gw->close(), asio::use_future);
    EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(gw->flows(), 0);
    guard.reset();
    io.stop();  // bounds the run even when close never completed
    runner.join();
}

}  // namespace
