// The gateway's inject path on arbitrary packets. The input is a sequence of packets,
// each a 2-byte big-endian length and its bytes. Every packet the gateway sends back must
// be a well-formed IPv4 packet within the link's MTU with valid checksums, come from an
// address a peer addressed, never from one the gateway refuses, and go to a peer. Each
// input gets a gateway of its own, so that an input replays alone; closing it must end
// every flow and leave nothing in lwIP.
//
// The acknowledgement number of a TCP segment is taken as relative to the sequence number
// that the gateway chose for that connection (a seed acknowledges its SYN-ACK with 1), so
// that inputs reach established connections despite the random initial sequence numbers.
#include <boost/asio.hpp>
#include <map>
#include <set>
#include <tuple>

#include "check.h"
#include "sharing/gateway.h"
#include "tests/lora/packets.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/udp.h"
}

using namespace tallwyn;
namespace asio = boost::asio;

namespace {

bool refusedAddr(const ip4& a) {
    return a[0] == 10 || (a[0] == 192 && a[1] == 168);
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(be16(p)) << 16 | be16(p + 2);
}

// A connection as the peer sees it: its address and port, then the internet end's.
using tuple4 = std::tuple<ip4, uint16_t, ip4, uint16_t>;

struct harness {
    asio::io_context io;
    asio::ip::tcp::acceptor echoTcp{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    asio::ip::udp::socket echoUdp{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::array<uint8_t, 2048> udpBuf{};
    asio::ip::udp::endpoint udpFrom;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> accepted;
    std::vector<bytes> sent;
    std::map<tuple4, uint32_t> isn;  // from the gateway's SYN-ACKs

    harness() {
        acceptNext();
        serveUdp();
    }

    void acceptNext() {
        echoTcp.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto c = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            accepted.push_back(c);
            echo(c, std::make_shared<std::array<uint8_t, 512>>());
            acceptNext();
        });
    }
    void echo(std::shared_ptr<asio::ip::tcp::socket> c,
              std::shared_ptr<std::array<uint8_t, 512>> buf) {
        c->async_read_some(
            asio::buffer(*buf), [c, buf, this](boost::system::error_code ec, size_t n) {
                if (ec) return;
                asio::async_write(*c, asio::buffer(buf->data(), n),
                                  [c, buf, this](boost::system::error_code e, size_t) {
                                      if (!e) echo(c, buf);
                                  });
            });
    }
    void serveUdp() {
        echoUdp.async_receive_from(
            asio::buffer(udpBuf), udpFrom, [this](boost::system::error_code ec, size_t n) {
                if (ec) return;
                boost::system::error_code ignored;
                echoUdp.send_to(asio::buffer(udpBuf.data(), n), udpFrom, 0, ignored);
                serveUdp();
            });
    }

    // Ports that are multiples of 4 reach the echo servers; other even ports get a socket
    // that was never connected, so a flow opens and fails at once; odd ports cannot be
    // dialled.
    gateway::dialFn dialer() {
        return
            [this](std::string network, std::string address) -> asio::awaitable<Result<netConn>> {
                auto ex = co_await asio::this_coro::executor;
                unsigned port =
                    static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
                if (port % 2) co_return fail("dial " + network + " " + address + ": refused");
                if (port % 4 == 0) {
                    uint16_t local = network == "tcp" ? echoTcp.local_endpoint().port()
                                                      : echoUdp.local_endpoint().port();
                    co_return co_await dialInternet(network, "127.0.0.1:" + std::to_string(local));
                }
                boost::system::error_code ec;
                if (network == "tcp") {
                    asio::ip::tcp::socket s(ex);
                    s.open(asio::ip::tcp::v4(), ec);
                    co_return netConn{std::move(s)};
                }
                asio::ip::udp::socket s(ex);
                s.open(asio::ip::udp::v4(), ec);
                co_return netConn{std::move(s)};
            };
    }

    void onSent(bytes p) {
        if (p.size() >= 40 && p[9] == 6 && (p[33] & 0x12) == 0x12) {
            ip4 src{p[12], p[13], p[14], p[15]}, dst{p[16], p[17], p[18], p[19]};
            isn[{dst, be16(p.data() + 22), src, be16(p.data() + 20)}] = be32(p.data() + 24);
        }
        sent.push_back(std::move(p));
    }

    // Runs what is ready, including what that work made ready, within bounds.
    void settle() {
        for (int i = 0; i < 32 && io.poll() > 0; ++i) io.restart();
        io.restart();
    }

    // The acknowledgement made absolute; a checksum that was right stays right.
    void absoluteAck(bytes& p) {
        if (p.size() < 20 || p[9] != 6) return;
        size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (ihl < 20 || p.size() < ihl + 20 || (be16(p.data() + 6) & 0x3FFF) != 0) return;
        uint8_t* t = p.data() + ihl;
        if (!(t[13] & 0x10)) return;
        auto it = isn.find(
            {{p[12], p[13], p[14], p[15]}, be16(t), {p[16], p[17], p[18], p[19]}, be16(t + 2)});
        if (it == isn.end()) return;
        bool valid = testpkt::l4Verify(p) == 0;
        uint32_t ack = be32(t + 8) + it->second;
        for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (8 * (3 - i)));
        if (!valid) return;
        t[16] = t[17] = 0;
        uint16_t c = testpkt::l4Verify(p);
        t[16] = static_cast<uint8_t>(c >> 8);
        t[17] = static_cast<uint8_t>(c);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness h;
    auto r = gateway::newGatewayWith(
        h.io.get_executor(), [](bytes p) { h.onSent(std::move(p)); },
        [](const ip4& a) { return !refusedAddr(a); }, h.dialer());
    FUZZ_CHECK(r.has_value());
    auto gw = std::move(*r);

    std::set<ip4> dests, sources;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        len = std::min(len, size - at);
        bytes pkt(data + at, data + at + len);
        at += len;
        if (pkt.size() >= 20) {
            dests.insert({pkt[16], pkt[17], pkt[18], pkt[19]});
            sources.insert({pkt[12], pkt[13], pkt[14], pkt[15]});
        }
        h.absoluteAck(pkt);
        gw->inject(std::move(pkt));
        h.settle();
    }

    bool closed = false;
    asio::co_spawn(h.io, gw->close(), [&](std::exception_ptr) { closed = true; });
    for (int i = 0; i < 2000 && !closed; ++i) {
        h.io.restart();
        h.io.run_one_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(closed);
    FUZZ_CHECK(gw->flows() == 0);
    FUZZ_CHECK(tcp_active_pcbs == nullptr && tcp_tw_pcbs == nullptr && udp_pcbs == nullptr &&
               tcp_listen_pcbs.listen_pcbs == nullptr);
    gw.reset();
    for (auto& c : h.accepted) {
        boost::system::error_code ec;
        c->close(ec);
    }
    h.accepted.clear();
    h.settle();

    for (const bytes& p : h.sent) {
        FUZZ_CHECK(p.size() >= 20 && p.size() <= gateway::mtu);
        FUZZ_CHECK(p[0] == 0x45);
        FUZZ_CHECK(static_cast<size_t>(p[2] << 8 | p[3]) == p.size());
        FUZZ_CHECK(testpkt::finish(testpkt::sum16(p.data(), 20)) == 0);
        bool firstFragment = (static_cast<unsigned>(p[6] & 0x1F) << 8 | p[7]) == 0;
        bool whole = firstFragment && (p[6] & 0x20) == 0;
        if (whole && (p[9] == 6 || (p[9] == 17 && (p[26] | p[27]) != 0))) {
            FUZZ_CHECK(testpkt::l4Verify(p) == 0);
        }
        ip4 src{p[12], p[13], p[14], p[15]}, dst{p[16], p[17], p[18], p[19]};
        FUZZ_CHECK(!refusedAddr(src));
        FUZZ_CHECK(dests.contains(src));
        FUZZ_CHECK(sources.contains(dst));
    }
    h.sent.clear();
    h.isn.clear();
    return 0;
}
