// The HTTP side against clients that do not play by the rules, over raw TCP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "fixture.h"
#include "pageserver/http.h"
#include "platform/net.h"

using namespace fixture;

namespace {

int rawConnect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

struct rawReply {
    std::string bytes;
    bool closed = false;  // the helper ended the connection
};

// Everything the helper sends until it closes, or until `quiet` passes without a byte.
rawReply readUntilQuiet(int fd, std::chrono::milliseconds quiet) {
    rawReply r;
    for (int i = 0; i < 10000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return r;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

rawReply rawExchange(unsigned short port, const std::string& request,
                     std::chrono::milliseconds quiet = 500ms) {
    int fd = rawConnect(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    auto r = readUntilQuiet(fd, quiet);
    ::close(fd);
    return r;
}

std::vector<std::string> statusLines(const std::string& bytes) {
    std::vector<std::string> out;
    std::regex line(R"(HTTP/1\.[01] \d{3}[^\r]*)");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), line), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

}  // namespace

// One row per hostile request: the status lines the helper sends back, in order, and
// whether it then closes the connection.
TEST(HttpHostile, FramingTable) {
    helper h;
    const std::string info = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
    struct {
        const char* name;
        std::string request;
        std::vector<std::string> statuses;
        bool closes;
    } cases[] = {
        {"HEAD then GET on one connection",
         "HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n" + info,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         false},
        {"HEAD of an unknown path",
         "HEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n" + info,
         {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
         false},
        {"absolute-form target",
         "GET http://127.0.0.1:47321/info HTTP/1.1\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 200 OK"},
         false},
        {"absolute-form unknown path",
         "GET http://127.0.0.1:47321/x HTTP/1.1\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 404 Not Found"},
         false},
        {"no Host", "GET /info HTTP/1.1\r\n\r\n" + info, {"HTTP/1.1 400 Bad Request"}, true},
        {"two Hosts",
         "GET /info HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + info,
         {"HTTP/1.1 400 Bad Request"},
         true},
        {"HTTP/1.0 without Host", "GET /info HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK"}, true},
        {"gzip transfer coding",
         "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + info,
         {"HTTP/1.1 501 Not Implemented"},
         true},
        {"two transfer codings",
         "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
             info,
         {"HTTP/1.1 501 Not Implemented"},
         true},
        {"lone chunked body",
         "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n" +
             info,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         false},
        {"WebSocket key too short",
         "GET /serial HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n\r\n",
         {"HTTP/1.1 400 Bad Request"},
         true},
        {"WebSocket key not base64 of 16 bytes",
         "GET /serial HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n\r\n",
         {"HTTP/1.1 400 Bad Request"},
         true},
    };
    for (const auto& c : cases) {
        auto r = rawExchange(h.port, c.request);
        EXPECT_EQ(statusLines(r.bytes), c.statuses) << c.name << "\n" << r.bytes;
        EXPECT_EQ(r.closed, c.closes) << c.name;
    }

    // HEAD: the length a GET would have, and not one byte of body before the next answer.
    rawReply both = rawExchange(h.port, "HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n" + info);
    size_t headEnd = both.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(both.bytes.compare(headEnd + 4, 8, "HTTP/1.1"), 0) << both.bytes;
    std::smatch m;
    std::string head = both.bytes.substr(0, headEnd);
    ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(Content-Length: (\d+))")));
    EXPECT_EQ(std::stoul(m[1]), h.srv.infoBody().size());
}

// An answer never waits for a request body: a head that announces a body which never
// comes (or is huge, or asks to continue) is answered at once and the connection closed.
TEST(HttpHostile, AnswersDoNotWaitForBodies) {
    helper h;
    struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"body never sent", "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"expect continue",
         "POST /info HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"unknown path", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = rawExchange(h.port, c.request, 3000ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms) << c.name;
        auto lines = statusLines(r.bytes);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines[0], c.status) << c.name;
        EXPECT_TRUE(r.closed) << c.name;
    }

    // A 2 MiB body: the answer comes while it is still being sent.
    int fd = rawConnect(h.port);
    ASSERT_GE(fd, 0);
    std::string big = "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, big));
    std::thread sender([fd] { sendAll(fd, std::string(2 << 20, 'b')); });
    auto r = readUntilQuiet(fd, 3000ms);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    auto lines = statusLines(r.bytes);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
}

// A local flood of connections that send a head with a body that never comes, or
// nothing at all: a connected page keeps streaming, /info keeps answering, and once the
// flood ends serving goes on at once. Bounded in count and time, loopback only.
TEST(HttpHostile, FloodDoesNotStopInfoOrPages) {
    // Room for the flood's client ends and the helper's capped share, but not for both
    // ends of every flooding connection: a helper that keeps them all runs out.
    const int floodCount = 1300;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lim = saved;
    lim.rlim_cur = 2048;
    ASSERT_GE(lim.rlim_max, lim.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    static_assert(floodCount + tallwyn::httpConnections::maxOpen + 300 < 2048);
    static_assert(2 * floodCount > 2048);

    pty dev;
    ::setenv("TALLWYN_EXTRA_PORTS", dev.path().c_str(), 1);
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, "http://localhost"));
    p.read();
    p.sendText(openReq(dev.path()));
    ASSERT_NE(p.readJSON().as_object().at("op").as_string(), "error");

    std::vector<int> flood;
    std::atomic<int> infoFailures{0}, infoAnswers{0};
    std::atomic<bool> flooding{true};
    std::thread poller([&] {
        for (int i = 0; i < 400 && flooding; ++i) {
            auto r = rawExchange(
                h.port, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000ms);
            auto lines = statusLines(r.bytes);
            if (!lines.empty() && lines[0] == "HTTP/1.1 200 OK")
                ++infoAnswers;
            else
                ++infoFailures;
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::string pending = "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    std::string streamed;
    for (int i = 0; i < floodCount; ++i) {
        int fd = rawConnect(h.port);
        if (fd < 0) continue;
        if (i % 2 == 0) sendAll(fd, pending);  // every other one sends nothing at all
        flood.push_back(fd);
        if (i % 100 == 0) {
            dev.write(std::string(100, static_cast<char>('a' + (i / 100) % 26)));
            streamed += p.readBytes(100, 3000ms);
        }
    }
    flooding = false;
    poller.join();
    for (int fd : flood) ::close(fd);

    EXPECT_GT(infoAnswers, 0);
    EXPECT_EQ(infoFailures, 0);
    EXPECT_EQ(streamed.size(), static_cast<size_t>((floodCount + 99) / 100 * 100));
    auto after =
        rawExchange(h.port, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1000ms);
    ASSERT_FALSE(statusLines(after.bytes).empty());
    EXPECT_EQ(statusLines(after.bytes)[0], "HTTP/1.1 200 OK");
    dev.write("after");
    EXPECT_EQ(p.readBytes(5), "after");
    ::unsetenv("TALLWYN_EXTRA_PORTS");
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The listener and every accepted connection stay out of programs the helper starts.
TEST(HttpHostile, SocketsAreNotInherited) {
    asio::io_context io;
    tcp::acceptor acc(io);
    ASSERT_FALSE(
        tallwyn::platform::bindListener(acc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    EXPECT_TRUE(::fcntl(acc.native_handle(), F_GETFD) & FD_CLOEXEC);

    helper h;
    int fd = rawConnect(h.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
    readUntilQuiet(fd, 300ms);
    // Find the helper's end of this connection among our own descriptors.
    int checked = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int d = std::stoi(e.path().filename());
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(d, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != h.port) continue;
        if (::getpeername(d, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        EXPECT_TRUE(::fcntl(d, F_GETFD) & FD_CLOEXEC) << "accepted socket " << d;
        ++checked;
    }
    EXPECT_EQ(checked, 1);
    ::close(fd);
}
