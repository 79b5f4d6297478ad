// The gateway's inject path on arbitrary packets. The input is a sequence of packets,
// each a 2-byte big-endian length and its bytes. Every packet the gateway sends back must
// be a well-formed IPv4 packet within the link's MTU with valid checksums, come from an
// address a peer addressed, never from one the gateway refuses, and go to a peer.
#include <boost/asio.hpp>
#include <set>

#include "check.h"
#include "sharing/gateway.h"
#include "tests/lora/packets.h"

using namespace tallwyn;
namespace asio = boost::asio;

namespace {

bool refusedAddr(const ip4& a) {
    return a[0] == 10 || (a[0] == 192 && a[1] == 168);
}

struct harness {
    asio::io_context io;
    std::vector<bytes> sent;
    std::unique_ptr<gateway> gw;

    harness() {
        // Even ports get a socket that was never connected, so a flow opens and fails at
        // once; odd ports cannot be dialled.
        auto dial = [](std::string network,
                       std::string address) -> asio::awaitable<Result<netConn>> {
            auto ex = co_await asio::this_coro::executor;
            bool even = (address.back() - '0') % 2 == 0;
            if (!even) co_return fail("dial " + network + " " + address + ": refused");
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
        auto r = gateway::newGatewayWith(
            io.get_executor(), [this](bytes p) { sent.push_back(std::move(p)); },
            [](const ip4& a) { return !refusedAddr(a); }, dial);
        FUZZ_CHECK(r.has_value());
        gw = std::move(*r);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static harness h;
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
        h.gw->inject(std::move(pkt));
        h.io.restart();
        h.io.poll();
    }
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
    return 0;
}
