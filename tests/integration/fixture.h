/*
 * A test process uses these pieces to run the page server and talk to it. `helper` binds a
 * loopback acceptor to a port the system picks, starts the server's accept coroutine on its own
 * `io_context`, and runs that context on one thread until it is destroyed. `page` and `httpCall`
 * are clients, and each keeps a private `io_context` that it runs only while it waits. `page`
 * turns every wait into a call bounded by a time limit. `pty` gives each test a serial device
 * whose slave path can be listed in `TALLWYN_EXTRA_PORTS` and opened by the server.
 */
#pragma once

// A page server running in this process on an ephemeral loopback port, WebSocket and HTTP
// clients that play the page, and pseudo-terminals that play the devices.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "pageserver/server.h"
#include "tests/support/logcapture.h"

namespace fixture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The far end of a serial port: the test holds the master, the helper opens the path.
class pty {
  public:
    // Any failure to open, grant or unlock the master aborts the test process. `ptsname` gives the
    // slave path that the server opens as if it were a serial port.
    pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
        path_ = ::ptsname(master_);
        // The master side moves bytes unchanged in both directions.
        termios t{};
        ::tcgetattr(master_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
    }
    ~pty() { close(); }
    const std::string& path() const { return path_; }
    // Setting `master_` to -1 makes a second close, and the one in the destructor, do nothing.
    void close() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // Loops until every byte is written and retries on `EINTR` and `EAGAIN`. A non-blocking master
    // therefore spins here until there is room. Any other error returns with the remaining bytes
    // unsent.
    void write(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(master_, data.data() + off, data.size() - off);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            off += static_cast<size_t>(n);
        }
    }
    // Reads until `want` bytes arrived or `limit` passed.
    std::string read(size_t want, std::chrono::milliseconds limit = 5000ms) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < want) {
            // The remaining time is measured again on each pass, so `limit` bounds the whole call
            // and not each poll. With 5000 ms and a first poll that waits 3000 ms, the next poll
            // gets about 2000 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            // Asks only for the bytes still missing, so the result never exceeds `want`. For
            // example, with `want` of 6 and 4 bytes already read, the next read asks for at most
            // 2.
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, want - out.size()));
            // End of file or an error stops early, and the caller gets a short string.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int fd() const { return master_; }

  private:
    int master_ = -1;
    std::string path_;
};

using tallwyn::testing::logCapture;

// The page server on 127.0.0.1:<ephemeral>, run by its own network thread.
class helper {
  public:
    // `extra` goes to the server, and the status callback runs on the network thread. The lock
    // pairs with `lastStatus`, which the test thread calls.
    explicit helper(std::vector<std::string> extra = {})
        : srv(
              io, tallwyn::appVersion, std::move(extra),
              [this](const std::string& t, bool a) {
                  std::lock_guard lock(statusMu);
                  statuses.emplace_back(t, a);
              },
              false),
          acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Port 0 in the acceptor's endpoint lets the system choose a free port, which is read back
        // here for the clients.
        port = acc.local_endpoint().port();
        // Blocking calls go to a pool, as in the app, so its thread crossings are exercised.
        srv.setOffload(
            [this](std::function<void()> job) { return tallwyn::offloadTo(pool, std::move(job)); });
        // The accept coroutine is queued before the thread starts, so `io.run()` has work and does
        // not return at once.
        asio::co_spawn(io, srv.serve(acc), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~helper() {
        // `stop` makes `run` return even while the accept coroutine is pending. Members are then
        // destroyed in reverse order of declaration, so the acceptor goes before the server.
        io.stop();
        thread.join();
    }
    size_t sessionCount() { return srv.pageCount(); }
    // Polls every 5 ms for an exact count and returns false if `limit` passes first.
    bool waitSessions(size_t n, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sessionCount() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::pair<std::string, bool> lastStatus() {
        std::lock_guard lock(statusMu);
        // Gives an empty text and false until the first status arrives.
        return statuses.empty() ? std::make_pair(std::string(), false) : statuses.back();
    }

    asio::io_context io{1};
    asio::thread_pool pool{2};  // destroyed before io: its jobs post back there
    std::mutex statusMu;
    std::vector<std::pair<std::string, bool>> statuses;
    tallwyn::server srv;
    tcp::acceptor acc;
    unsigned short port;
    std::thread thread;
};

// One page: a WebSocket client with bounded waits.
class page {
  public:
    // `ec` comes from the read's completion, and `timedOut` marks a read that did not finish
    // within its limit.
    struct msg {
        beast::error_code ec;
        bool binary = false;
        std::string data;
        bool timedOut = false;
    };

    page() : ws(io) {}

    beast::error_code connect(unsigned short port, const std::string& origin,
                              http::response<http::string_body>* refusal = nullptr) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            ec);
        if (ec) return ec;
        // An empty `origin` sends no `Origin` header, which lets tests check requests that have
        // none.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        // The 64 MiB limit keeps the client from rejecting a large server message before the test
        // sees it.
        ws.read_message_max(64 << 20);
        websocket::response_type res;
        ws.handshake(res, "127.0.0.1", "/serial", ec);
        // The status and body are copied even on success, so a refused handshake's 403 text can be
        // checked.
        if (refusal) {
            refusal->result(res.result());
            refusal->body() = res.body();
        }
        return ec;
    }

    msg read(std::chrono::milliseconds limit = 5000ms) {
        msg m;
        bool done = false;
        // The handler captures `m` and `done` by reference, so it must have run before this
        // function returns.
        ws.async_read(buf, [&](beast::error_code ec, size_t) {
            m.ec = ec;
            done = true;
        });
        // `restart` is needed because the previous `run_for` left the context stopped.
        io.restart();
        io.run_for(limit);
        if (!done) {
            m.timedOut = true;
            // After a timeout, cancelling the socket and running again lets the pending handler
            // finish, so no later run touches the dead locals.
            beast::get_lowest_layer(ws).cancel();
            io.restart();
            io.run_for(1000ms);
        }
        m.binary = ws.got_binary();
        m.data = beast::buffers_to_string(buf.data());
        // Empties the buffer so the next message does not start with this one's bytes.
        buf.consume(buf.size());
        return m;
    }

    // The next text message as JSON (binary messages before it are collected in `bytes`).
    json::value readJSON(std::string* bytes = nullptr, std::chrono::milliseconds limit = 5000ms) {
        for (int i = 0; i < 100000; ++i) {
            auto m = read(limit);
            // An error or a timeout yields a null value. A text message that is not JSON makes
            // `json::parse` throw.
            if (m.ec || m.timedOut) return json::value();
            if (m.binary) {
                if (bytes) *bytes += m.data;
                continue;
            }
            return json::parse(m.data);
        }
        return json::value();
    }

    // The next binary bytes, at least `want` of them.
    std::string readBytes(size_t want, std::chrono::milliseconds limit = 5000ms) {
        std::string out;
        // Whole messages are appended, so more than `want` can come back: with `want` 10 and two
        // 8-byte messages the result is 16. A text message ends the loop and is consumed.
        while (out.size() < want) {
            auto m = read(limit);
            if (m.ec || m.timedOut || !m.binary) break;
            out += m.data;
        }
        return out;
    }

    void sendText(const std::string& s) {
        // The frame type persists on the stream, so each send sets it again.
        ws.text(true);
        ws.write(asio::buffer(s));
    }
    void sendBinary(const std::string& s) {
        ws.binary(true);
        ws.write(asio::buffer(s));
    }
    // Closes the TCP socket without a close handshake, so the server sees an abrupt disconnect.
    void drop() { beast::get_lowest_layer(ws).close(); }

    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
};

inline std::string openReq(const std::string& port, int baud = 115200) {
    return json::serialize(json::object{{"op", "open"}, {"port", port}, {"baud", baud}});
}

// One HTTP exchange with the helper.
inline http::response<http::string_body> httpCall(unsigned short port, http::verb method,
                                                  const std::string& target,
                                                  const std::string& origin = "") {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // `11` selects HTTP/1.1. The calls without an error code throw if connecting, writing or
    // reading fails.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res;
}

}  // namespace fixture
