#include <gtest/gtest.h>

#include "pageserver/server.h"

using namespace tallwyn;

namespace {
struct statusRecorder {
    std::vector<std::pair<std::string, bool>> calls;
    statusFunc func() {
        return [this](const std::string& t, bool a) { calls.emplace_back(t, a); };
    }
};
}  // namespace

TEST(Ownership, PortKey) {
    EXPECT_EQ(portKey("com5"), "COM5");
    EXPECT_EQ(portKey("  COM5\t"), "COM5");
    EXPECT_EQ(portKey("/dev/ttyUSB0"), "/DEV/TTYUSB0");
}

TEST(Ownership, ClaimReleaseAndOwnerNames) {
    boost::asio::io_context io;
    server srv(io, appVersion, {}, nullptr, false);
    session a(srv, "http://localhost:8080"), b(srv, "https://board.local"),
        net(srv, netOwnerOrigin);

    EXPECT_EQ(ownerName(a), "the page from localhost:8080");
    EXPECT_EQ(ownerName(net), "the LoRa network");

    ASSERT_TRUE(srv.claim("COM5", &a));
    ASSERT_TRUE(srv.claim(" com5 ", &a));  // claiming one's own port again succeeds
    auto st = srv.claim("com5", &b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "com5 is in use by the page from localhost:8080; disconnect it there first");

    srv.release("COM5", &b);  // not the owner: nothing happens
    EXPECT_FALSE(srv.claim("COM5", &b));
    srv.release("Com5", &a);
    EXPECT_TRUE(srv.claim("COM5", &b));

    ASSERT_TRUE(srv.claim("COM7", &net));
    EXPECT_EQ(srv.claim("COM7", &a).error().msg,
              "COM7 is in use by the LoRa network; disconnect it there first");
}

TEST(Ownership, StatusTexts) {
    boost::asio::io_context io;
    statusRecorder rec;
    server srv(io, appVersion, {}, rec.func(), false);
    session a(srv, "http://localhost:8080"), b(srv, "http://192.168.1.5"), net(srv, netOwnerOrigin);

    ASSERT_TRUE(srv.claim("COM7", &net));
    srv.refreshStatus();  // no pages: idle even while the network holds a port
    srv.sessions.insert(&a);
    srv.sessions.insert(&b);
    srv.release("COM7", &net);
    srv.refreshStatus();
    ASSERT_TRUE(srv.claim("COM5", &a));
    ASSERT_TRUE(srv.claim("COM7", &net));
    ASSERT_TRUE(srv.claim("COM10", &b));
    srv.refreshStatus();

    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0],
              std::make_pair(std::string("Idle - waiting for the Tallwyn page"), false));
    EXPECT_EQ(rec.calls[1], std::make_pair(std::string("2 page(s) connected, no port open"), true));
    EXPECT_EQ(rec.calls[2],
              std::make_pair(
                  std::string("COM10 -> 192.168.1.5, COM5 -> localhost:8080, COM7 -> lora-network"),
                  true));
    EXPECT_TRUE(srv.busy());
}

TEST(Info, BodyWhileNotJoined) {
    boost::asio::io_context io;
    server srv(io, appVersion, {}, nullptr, false);
    EXPECT_EQ(
        srv.infoBody(),
        R"({"app":"tallwyn-link","busy":false,"net":{"active":false,"tx":0,"rx":0,"drop":0,"sharing":false,"using_gateway":false,"queued":0,"shaped_drops":0,"own_internet":false},"version":")" +
            std::string(appVersion) +
            "\"}"
            "\n");
    srv.net.lastErr = "no Tallwyn board found: plug one in over USB";
    EXPECT_NE(srv.infoBody().find(
                  R"("drop":0,"error":"no Tallwyn board found: plug one in over USB","sharing")"),
              std::string::npos);
}
