// The gateway's cost without radio: 64 TCP flows driven by injected packets against a
// loopback echo server. Prints CPU time per packet, memory per flow and flows per second.

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "sharing/gateway.h"
#include "tests/sharing/gwpeer.h"

using namespace tallwyn;
using namespace tallwyn::testpkt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Every injected segment goes from this peer address to port 80 on this site, so replies are told
// apart only by the peer's source port.
const ip4 peerAddr{10, 73, 1, 2};
const ip4 site{203, 0, 113, 5};
// The gateway is expected to hold this many flows and refuse the next one, which the 65th-flow
// check below relies on.
constexpr int flowCount = 64;
constexpr int roundTrips = 50;
constexpr size_t msgLen = 150;
constexpr int churnRounds = 10;

// Echoes every byte it reads back on the same connection, on a loopback port chosen by the system.
class echoServer {
  public:
    // Port 0 lets the system choose a free port; the acceptor starts listening before the gateway
    // can dial it.
    explicit echoServer(asio::io_context& io)
        : acc_(io, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        accept();
    }
    uint16_t port() const { return acc_.local_endpoint().port(); }

  private:
    // Each connection keeps itself alive through the shared pointer captured by its pending read
    // or write, and is freed once either one fails.
    struct conn : std::enable_shared_from_this<conn> {
        asio::ip::tcp::socket s;
        std::array<char, 4096> buf{};
        explicit conn(asio::ip::tcp::socket so) : s(std::move(so)) {}
        // Reads whatever has arrived, writes exactly those n bytes back, then reads again, so the
        // echo preserves byte order per connection.
        void read() {
            s.async_read_some(asio::buffer(buf),
                              [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                  if (ec) return;
                                  asio::async_write(self->s, asio::buffer(self->buf.data(), n),
                                                    [self](boost::system::error_code e, size_t) {
                                                        if (!e) self->read();
                                                    });
                              });
        }
    };
    // Re-arms after each accepted connection; an accept error ends accepting for good.
    void accept() {
        acc_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            std::make_shared<conn>(std::move(s))->read();
            accept();
        });
    }
    asio::ip::tcp::acceptor acc_;
};

// The peers: one small TCP state machine per source port, fed by the gateway's output.
struct peers {
    // seq starts at the SYN's sequence number 1000 and becomes 1001 once the SYN-ACK arrives,
    // because the SYN uses one number.
    struct flow {
        uint32_t seq = 1000, ack = 0;
        bool open = false, reset = false, finished = false;
        size_t awaiting = 0;  // echo bytes still to come
        int sentMsgs = 0;
        int target = 0;
    };
    gateway* gw = nullptr;
    std::map<uint16_t, flow> flows;
    // Packets the peers sent into the gateway and packets the gateway handed back; their sum is
    // the data-phase packet count.
    uint64_t injected = 0, received = 0;

    void inject(bytes p) {
        injected++;
        gw->inject(std::move(p));
    }
    void open(uint16_t port) {
        flows[port] = flow{};
        inject(tcpSeg(peerAddr, port, site, 80, 1000, 0, SYN, {}, true));
    }
    // Sends one msgLen-byte message at the flow's current seq and adds msgLen both to seq and to
    // the echo bytes still awaited.
    void sendMsg(uint16_t port) {
        flow& f = flows[port];
        inject(tcpSeg(peerAddr, port, site, 80, f.seq, f.ack, ACK | PSH, std::string(msgLen, 'x')));
        f.seq += msgLen;
        f.awaiting += msgLen;
        f.sentMsgs++;
    }
    // FIN consumes one sequence number, like SYN, so seq advances by one.
    void finish(uint16_t port) {
        flow& f = flows[port];
        inject(tcpSeg(peerAddr, port, site, 80, f.seq, f.ack, ACK | FIN));
        f.seq++;
    }
    // Looks up the flow by the reply's destination port. RST marks it reset, SYN-ACK completes the
    // handshake, and in-order data or FIN is acknowledged or answered with the next message.
    void onPacket(const bytes& b) {
        received++;
        auto p = parse(b);
        if (!p || p->proto != 6) return;
        auto it = flows.find(p->dport);
        if (it == flows.end()) return;
        flow& f = it->second;
        if (p->flags & RST) {
            f.reset = true;
            return;
        }
        // Handshake: ack = server seq + 1, and the peer's own seq moves past its SYN. The final
        // ACK is injected at once.
        if ((p->flags & (SYN | ACK)) == (SYN | ACK)) {
            f.ack = p->seq + 1;
            f.seq = 1001;
            f.open = true;
            inject(tcpSeg(peerAddr, p->dport, site, 80, f.seq, f.ack, ACK));
            return;
        }
        bool fin = p->flags & FIN;
        // With no reorder buffer, a segment whose seq is not the next expected byte is ignored
        // without an ACK, as is a bare ACK.
        if ((p->data.empty() && !fin) || p->seq != f.ack) return;
        // Example: 150 echoed bytes at ack 2000 move ack to 2150; a FIN alone moves it by 1.
        f.ack += static_cast<uint32_t>(p->data.size()) + (fin ? 1 : 0);
        f.awaiting -= std::min(f.awaiting, p->data.size());
        if (fin) f.finished = true;
        // Once the whole echo is in, the next message goes out until target is reached. For target
        // 50, the 50th echo is answered with a bare ACK instead.
        if (!fin && f.awaiting == 0 && f.sentMsgs < f.target) {
            sendMsg(p->dport);
        } else {
            inject(tcpSeg(peerAddr, p->dport, site, 80, f.seq, f.ack, ACK));
        }
    }
};

// Runs one handler at a time, in slices of at most 10 ms. restart is needed because the context
// reports stopped once it runs out of work. Returns false if the deadline passes first.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(10ms);
    }
    return true;
}

// Process CPU time, so it counts the bench peers and the echo server as well as the gateway.
double cpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

}  // namespace

int main() {
    asio::io_context io;
    echoServer echo(io);
    peers pr;
    // Every address the gateway dials is sent to the local echo server.
    auto dial = [&echo](std::string network, std::string) -> asio::awaitable<Result<netConn>> {
        co_return co_await dialInternet(network, "127.0.0.1:" + std::to_string(echo.port()));
    };
    // The address check allows every destination.
    auto g = gateway::newGatewayWith(
        io.get_executor(), [&pr](bytes p) { pr.onPacket(p); }, [](const ip4&) { return true; },
        dial);
    if (!g) {
        std::fprintf(stderr, "%s\n", g.error().msg.c_str());
        return 1;
    }
    auto gw = std::move(*g);
    pr.gw = gw.get();

    // At most 32 requests are handled at once and these peers never retransmit a SYN,
    // so flows open in two halves.
    auto openFlows = [&](int first) {
        // Opens ports first..first+31, waits for 32 flows, then opens first+32..first+63 and waits
        // for 64; each half gets 30 s.
        for (int half = 1; half <= 2; ++half) {
            for (int i = (half - 1) * flowCount / 2; i < half * flowCount / 2; ++i)
                pr.open(static_cast<uint16_t>(first + i));
            if (!runUntil(
                    io, [&] { return gw->flows() == half * flowCount / 2; }, 30s))
                return false;
        }
        return true;
    };
    // Resident memory before any flow exists, compared with the figure taken after the echo phase.
    long rss0 = rssKiB();
    bool opened = openFlows(30000);

    // Data: every flow echoes roundTrips messages.
    uint64_t in0 = pr.injected, out0 = pr.received;
    // CPU and wall time cover only the data phase; handshakes are excluded.
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    // Each flow gets only its first message here; onPacket sends the rest as echoes complete.
    for (auto& [port, f] : pr.flows) {
        f.target = roundTrips;
        pr.sendMsg(port);
    }
    bool echoed = runUntil(
        io,
        [&] {
            for (auto& [port, f] : pr.flows)
                if (f.sentMsgs < roundTrips || f.awaiting > 0) return false;
            return true;
        },
        120s);
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Includes ACKs and handshake-free data segments in both directions.
    uint64_t packets = (pr.injected - in0) + (pr.received - out0);
    long rss1 = rssKiB();

    // The 65th flow is refused with a reset.
    pr.open(31000);
    // Port 31000 lies outside 30000..30063, so this is a 65th concurrent flow.
    runUntil(
        io, [&] { return pr.flows[31000].reset; }, 5s);
    // Requires both the reset seen by the peer and exactly one refusal counted by the gateway.
    bool refused65 = pr.flows[31000].reset && gw->Refused() == 1;

    // Churn: close all, then open and close batches of 64.
    auto closeAll = [&] {
        // Flows that were reset, like the refused 65th, are skipped because the gateway no longer
        // holds them.
        for (auto& [port, f] : pr.flows)
            if (f.open && !f.reset) pr.finish(port);
        return runUntil(
            io, [&] { return gw->flows() == 0; }, 30s);
    };
    bool churned = closeAll();
    auto c0 = std::chrono::steady_clock::now();
    int churnFlows = 0;
    // Round r uses ports 32000 + 64r onward (round 0: 32000-32063, round 1: 32064-32127), so no
    // round reuses an earlier port. The loop stops after the first round that fails.
    for (int r = 0; r < churnRounds && churned; ++r) {
        pr.flows.clear();
        churned = openFlows(32000 + r * flowCount) && closeAll();
        churnFlows += flowCount;
    }
    double churnSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();

    bool closed = false;
    // closed is set whether close completes normally or with an exception.
    asio::co_spawn(io, gw->close(), [&](std::exception_ptr) { closed = true; });
    runUntil(
        io, [&] { return closed; }, 30s);

    std::printf("gateway_cpu: %d flows opened: %s; echo of %d x %zu bytes per flow: %s\n",
                flowCount, opened ? "yes" : "NO", roundTrips, msgLen,
                echoed ? "complete" : "INCOMPLETE");
    std::printf("packets through the gateway (in + out): %llu in %.3f s wall\n",
                static_cast<unsigned long long>(packets), wall);
    std::printf(
        "CPU per packet: %.2f us (process CPU %.3f s, bench peer and echo server included)\n",
        packets ? cpu * 1e6 / static_cast<double>(packets) : 0.0, cpu);
    // A negative reading means resident memory could not be read on this system.
    if (rss0 >= 0 && rss1 >= 0) {
        std::printf("memory per flow: %.1f KiB (resident %ld -> %ld KiB with %d flows open)\n",
                    static_cast<double>(rss1 - rss0) / flowCount, rss0, rss1, flowCount);
    } else {
        std::printf("memory per flow: not measured on this system\n");
    }
    std::printf("65th flow reset: %s\n", refused65 ? "yes" : "NO");
    std::printf("churn: %d flows opened and closed in %.3f s = %.0f flows/s%s\n", churnFlows,
                churnSecs, churnSecs > 0 ? churnFlows / churnSecs : 0.0,
                churned ? "" : " (INCOMPLETE)");
    std::printf("gateway closed: %s; counters %llu TCP, %llu refused\n", closed ? "yes" : "NO",
                static_cast<unsigned long long>(gw->TCP()),
                static_cast<unsigned long long>(gw->Refused()));
    // Exit status 0 needs all flows opened, every echo complete and the gateway closed.
    return opened && echoed && closed ? 0 : 1;
}
