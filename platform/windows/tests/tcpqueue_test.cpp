// The send queue of a TCP socket as Windows tells it, and writes held back by it. Under
// Wine the query is not answered; held writes must then go out as they come.
#include "platform/tcpqueue.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <thread>

#include "sharing/netproxy_hold.h"

namespace tallwyn::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback; the reading end gives up on a stall after 5 s.
struct loopbackPair {
    asio::io_context io;
    asio::io_context readerIo;
    tcp::socket writer{io};
    tcp::socket reader{readerIo};

    loopbackPair() {
        tcp::acceptor ln(io, {asio::ip::make_address("127.0.0.1"), 0});
        reader.connect(ln.local_endpoint());
        ln.accept(writer);
        DWORD ms = 5000;
        ::setsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char*>(&ms), sizeof ms);
    }
};

TEST(TcpQueued, CountsWhatThePeerHasNotAcknowledgedOrSaysNothing) {
    loopbackPair p;
    const std::string data(1000, 'x');
    asio::write(p.writer, asio::buffer(data));
    std::string got(data.size(), '\0');
    asio::read(p.reader, asio::buffer(got));
    EXPECT_EQ(got, data);
    // The acknowledgement may trail the delivery a little.
    auto q = tcpQueued(p.writer, data.size());
    for (int i = 0; i < 100 && q && q->unacked != 0; ++i) {
        std::this_thread::sleep_for(10ms);
        q = tcpQueued(p.writer, data.size());
    }
    if (q) {
        EXPECT_EQ(q->unacked, 0u);
        EXPECT_GT(q->segment, 0u);
    } else {
        std::cout << "this system does not tell a TCP socket's send queue\n";
    }
    tcp::socket unopened(p.io);
    EXPECT_FALSE(tcpQueued(unopened, 0));
}

TEST(HeldSocket, CarriesEverythingToASlowReader) {
    loopbackPair p;
    std::string body;
    for (int i = 0; body.size() < 64 * 1024; ++i) body += std::to_string(i) + ",";
    heldSocket held(p.writer,
                    std::make_shared<radioBudget>(p.io.get_executor(), platform::tcpQueued));
    boost::system::error_code writeEc = asio::error::would_block;
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await asio::async_write(held, asio::buffer(body),
                                                asio::as_tuple(asio::use_awaitable));
            writeEc = std::get<0>(r);
            boost::system::error_code ignored;
            p.writer.shutdown(tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
    std::thread runner([&] { p.io.run_for(20s); });

    std::string got;
    char buf[512];
    for (;;) {
        boost::system::error_code ec;
        size_t n = p.reader.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
        std::this_thread::sleep_for(1ms);
    }
    runner.join();
    EXPECT_FALSE(writeEc) << writeEc.message();
    EXPECT_EQ(got, body);
}

}  // namespace
}  // namespace tallwyn::platform
