#include "pageserver/listen.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

using namespace tallwyn;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

unsigned short freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

}  // namespace

// An instance handing its port over closes its listener between our failed bind and our
// probe: the probe meets nobody. With takeover the port is bound once more and taken,
// instead of moving on to the next helper port.
TEST(Listen, TakeoverRetriesAPortReleasedDuringTheProbe) {
    for (bool takeover : {false, true}) {
        unsigned short first = freePort(), second = freePort();
        ASSERT_NE(first, second);
        asio::io_context occupantIO;
        auto occupant = std::make_unique<tcp::acceptor>(
            occupantIO, tcp::endpoint(asio::ip::address_v4::loopback(), first));
        // The old instance lets go as the probe arrives, without answering.
        std::thread old([&] {
            boost::system::error_code ec;
            tcp::socket s = occupant->accept(ec);
            occupant->close(ec);
            s.close(ec);
        });

        asio::io_context io;
        std::vector<int> ports = {first, second};
        auto r = takeover ? listenTakeover(io, 0ms, ports) : listen(io, ports);
        old.join();
        ASSERT_FALSE(r.err) << r.err->msg;
        ASSERT_TRUE(r.listener);
        EXPECT_EQ(r.port, takeover ? first : second)
            << (takeover ? "with" : "without") << " takeover";
    }
}
