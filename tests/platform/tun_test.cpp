// The TUN device against the kernel, in the test program's own network namespace.
#include "platform/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "platform/netns.h"
#include "platform/runhidden.h"
#include "platform/tunpackets.h"

namespace tallwyn::platform {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::ipv4Checksum;

class TunTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }

    std::unique_ptr<tunDevice> create() {
        auto dev = createTun(io.get_executor(), "Tallwyn-LoRa", "Tallwyn", 576);
        EXPECT_TRUE(dev) << dev.error().msg;
        return dev ? std::move(*dev) : nullptr;
    }
    void bringUp(const std::string& addr) {
        for (std::vector<std::string> args :
             {std::vector<std::string>{"address", "add", addr, "dev", "Tallwyn-LoRa"},
              std::vector<std::string>{"link", "set", "dev", "Tallwyn-LoRa", "up"}}) {
            auto r = runHidden("ip", args);
            ASSERT_TRUE(r.status) << r.output;
        }
    }
    // One read to its end, with `during` run 100 ms after it started; bounded in time.
    Status readOnce(tunDevice& dev, std::vector<std::vector<uint8_t>>& out,
                    std::function<void()> during = {}) {
        auto result = asio::co_spawn(io, dev.readBatch(out), asio::use_future);
        asio::steady_timer later(io, std::chrono::milliseconds(100));
        if (during) later.async_wait([&](auto) { during(); });
        for (int i = 0;
             i < 100 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
             ++i) {
            io.run_for(std::chrono::milliseconds(50));
            io.restart();
        }
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return fail("read still pending");
        return result.get();
    }
    // Reads until a packet matching `want` arrives (other traffic is passed over).
    std::vector<uint8_t> readUntil(tunDevice& dev,
                                   const std::function<bool(const std::vector<uint8_t>&)>& want) {
        std::vector<std::vector<uint8_t>> got;
        for (int i = 0; i < 20; ++i) {
            if (!readOnce(dev, got)) break;
            for (auto& p : got)
                if (want(p)) return p;
        }
        return {};
    }

    asio::io_context io;
};

TEST_F(TunTest, CreatesTheNamedInterfaceWithCloseOnExec) {
    auto dev = create();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name().value(), "Tallwyn-LoRa");
    // A TUN device (no link-layer header) without the packet-information prefix, and
    // not persistent, as the kernel reports it.
    auto shown = runHidden("ip", {"-details", "link", "show", "dev", "Tallwyn-LoRa"});
    ASSERT_TRUE(shown.status) << shown.output;
    EXPECT_THAT(shown.output, HasSubstr("tun type tun pi off"));
    EXPECT_THAT(shown.output, HasSubstr("persist off"));
    int tunFds = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != "/dev/net/tun") continue;
        ++tunFds;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(tunFds, 1);

    // The name is the kernel's limit of 15 bytes at most.
    auto tooLong = createTun(io.get_executor(), "Tallwyn-LoRa-0123", "Tallwyn", 576);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().msg, "invalid interface name Tallwyn-LoRa-0123");
}

// A ping to a peer on the link leaves through the device; the answer written back to the
// device reaches the pinging program.
TEST_F(TunTest, PingThroughTheDevice) {
    auto dev = create();
    ASSERT_TRUE(dev);
    bringUp("10.73.1.1/16");

    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(sock, 0);
    timeval limit{3, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 't', 'a', 'l', 'l', 'w', 'y', 'n'};
    uint16_t sum = ipv4Checksum(echo);
    echo[2] = sum >> 8;
    echo[3] = sum & 0xff;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "10.73.1.2", &peer.sin_addr);
    ASSERT_EQ(
        sendto(sock, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
        static_cast<ssize_t>(echo.size()));

    auto request = readUntil(*dev, [](const std::vector<uint8_t>& p) {
        return p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == 8;
    });
    ASSERT_FALSE(request.empty()) << "no echo request on the device";
    EXPECT_EQ(std::vector<uint8_t>(request.begin() + 16, request.begin() + 20),
              (std::vector<uint8_t>{10, 73, 1, 2}));
    EXPECT_EQ(std::vector<uint8_t>(request.begin() + 20, request.end()), echo);

    // The peer's answer: addresses swapped, type 0, ICMP checksum redone (the IPv4
    // header's sum does not change when its addresses swap).
    auto reply = request;
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[20] = 0;
    reply[22] = reply[23] = 0;
    sum = ipv4Checksum({reply.data() + 20, reply.size() - 20});
    reply[22] = sum >> 8;
    reply[23] = sum & 0xff;
    // A packet the kernel refuses (not IP) costs only itself, not the batch.
    std::vector<uint8_t> junk{0x00, 'x'};
    ASSERT_TRUE(dev->writeBatch({junk, reply}));

    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        uint8_t buf[1500];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0) break;
        answered = n >= 28 && buf[20] == 0 && buf[24] == 0x12 && buf[25] == 0x34 && buf[12] == 10 &&
                   buf[13] == 73 && buf[14] == 1 && buf[15] == 2;
    }
    close(sock);
    EXPECT_TRUE(answered) << "the ping got no answer";
}

TEST_F(TunTest, ReadReturnsAtMostOneBatchOfWhatIsThere) {
    auto dev = create();
    ASSERT_TRUE(dev);
    bringUp("10.73.1.1/16");
    // Stray kernel traffic (IPv6 on a fresh link) is not ours to count.
    testing::writeFile("/proc/sys/net/ipv6/conf/Tallwyn-LoRa/disable_ipv6", "1");
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "10.73.1.2", &peer.sin_addr);
    const size_t sent = dev->batchSize() + 5;
    for (size_t i = 0; i < sent; ++i)
        sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    close(sock);

    size_t udp = 0;
    std::vector<std::vector<uint8_t>> got;
    std::vector<size_t> sizes;
    while (udp < sent && sizes.size() < 10) {
        ASSERT_TRUE(readOnce(*dev, got));
        ASSERT_LE(got.size(), dev->batchSize());
        sizes.push_back(got.size());
        for (auto& p : got) udp += p.size() == 29 && p[9] == 17;
    }
    EXPECT_EQ(udp, sent);
    EXPECT_EQ(sizes.front(), dev->batchSize());
}

TEST_F(TunTest, CloseEndsAPendingReadAndRemovesTheInterface) {
    auto dev = create();
    ASSERT_TRUE(dev);
    std::vector<std::vector<uint8_t>> got;
    auto st = readOnce(*dev, got, [&] { dev->close(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "the adapter is closed");
    EXPECT_EQ(if_nametoindex("Tallwyn-LoRa"), 0u);
    std::vector<uint8_t> pkt{0x45, 0, 0, 20};
    EXPECT_FALSE(dev->writeBatch({pkt}));
    EXPECT_FALSE(dev->name());
    // The name is free again for the next join.
    EXPECT_TRUE(create());
}

}  // namespace
}  // namespace tallwyn::platform
