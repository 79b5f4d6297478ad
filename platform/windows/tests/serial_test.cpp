// A page opening a real COM port whose driver refuses one configuration step.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "common/runtime.h"
#include "pageserver/constants.h"
#include "pageserver/server.h"
#include "platform/windows/serialcalls.h"

namespace tallwyn::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The Wine test prefix maps COM5 to a pseudo-terminal.
const std::string kPort = "COM5";

// The page server on an ephemeral loopback port, with blocking calls on a pool.
class helper {
  public:
    helper()
        : srv(io, appVersion, {}, {}, false),
          acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port = acc.local_endpoint().port();
        srv.setOffload(
            [this](std::function<void()> job) { return offloadTo(pool, std::move(job)); });
        asio::co_spawn(io, srv.serve(acc), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~helper() {
        io.stop();
        thread.join();
    }

    asio::io_context io{1};
    asio::thread_pool pool{2};
    server srv;
    tcp::acceptor acc;
    unsigned short port;
    std::thread thread;
};

// A page whose every wait is bounded.
class page {
  public:
    page() : ws(io) {}

    bool connect(unsigned short port) {
        beast::error_code ec;
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            ec);
        if (ec) return false;
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::origin, "http://localhost:8080");
        }));
        ws.handshake("127.0.0.1", "/serial", ec);
        return !ec;
    }

    // The next text message ("" after 10 s or an error); binary messages are skipped.
    std::string next() {
        for (int i = 0; i < 1000; ++i) {
            beast::error_code err;
            bool done = false;
            ws.async_read(buf, [&](beast::error_code ec, size_t) {
                err = ec;
                done = true;
            });
            io.restart();
            io.run_for(10s);
            if (!done) {
                beast::get_lowest_layer(ws).cancel();
                io.restart();
                io.run_for(1s);
                return {};
            }
            if (err) return {};
            std::string data = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            if (ws.got_text()) return data;
        }
        return {};
    }

    void send(const json::object& o) {
        ws.text(true);
        ws.write(asio::buffer(json::serialize(o)));
    }

    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
};

json::object openReq() {
    return {{"op", "open"}, {"port", kPort}, {"baud", 115200}};
}

std::string errorMsg(const std::string& msg) {
    return json::serialize(json::object{{"msg", msg}, {"op", "error"}});
}

std::string opened() {
    return json::serialize(json::object{{"op", "opened"}, {"port", kPort}});
}

std::string closed(const std::string& reason) {
    return json::serialize(json::object{{"op", "closed"}, {"port", kPort}, {"reason", reason}});
}

std::string systemText(DWORD code) {
    return boost::system::error_code(static_cast<int>(code), boost::system::system_category())
        .message();
}

// The handle the last refused call was given; written on the server's pool.
std::atomic<HANDLE> refusedOn{nullptr};

BOOL WINAPI stateRefused(HANDLE h, LPDCB) {
    refusedOn = h;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}
BOOL WINAPI rateRefused(HANDLE h, LPDCB) {
    refusedOn = h;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
BOOL WINAPI timeoutsRefused(HANDLE h, LPCOMMTIMEOUTS) {
    refusedOn = h;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}
BOOL WINAPI purgeRefused(HANDLE h, DWORD) {
    refusedOn = h;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

bool handleOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

// Puts the real calls back however the test ends.
struct restoreCalls {
    win::commCalls saved = win::commConfig;
    ~restoreCalls() { win::commConfig = saved; }
};

bool portPresent() {
    std::wstring path = L"\\\\.\\" + std::wstring(kPort.begin(), kPort.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Each refused step gives its own answer. A refusal that ends the open closes the handle
// it was given (checked before any new handle can take its value) and frees the port:
// the same page opens it again at once once the driver behaves.
TEST(SerialConfiguration, ARefusedStepGivesItsOwnErrorAndLeavesThePortFree) {
    if (!portPresent())
        GTEST_SKIP() << kPort << " cannot be opened here (the Wine test prefix maps it)";
    struct testCase {
        const char* step;
        void (*refuse)(win::commCalls&);
        std::string answer;
    };
    const std::string openTail = " (is a serial monitor using it?)";
    const testCase cases[] = {
        {"GetCommState", [](win::commCalls& c) { c.getCommState = stateRefused; },
         errorMsg("cannot open " + kPort + ": " + systemText(ERROR_GEN_FAILURE) + openTail)},
        // A rate the driver cannot do is refused here.
        {"SetCommState", [](win::commCalls& c) { c.setCommState = rateRefused; },
         errorMsg("cannot open " + kPort + ": " + systemText(ERROR_INVALID_PARAMETER) + openTail)},
        {"SetCommTimeouts", [](win::commCalls& c) { c.setCommTimeouts = timeoutsRefused; },
         errorMsg("cannot configure " + kPort + ": " + systemText(ERROR_GEN_FAILURE))},
        // Stale input that cannot be thrown away does not stop the open.
        {"PurgeComm", [](win::commCalls& c) { c.purgeComm = purgeRefused; }, opened()},
    };

    helper h;
    page p;
    ASSERT_TRUE(p.connect(h.port));
    ASSERT_NE(p.next().find(R"("op":"hello")"), std::string::npos);
    for (const auto& c : cases) {
        {
            restoreCalls restore;
            refusedOn = nullptr;
            c.refuse(win::commConfig);
            p.send(openReq());
            EXPECT_EQ(p.next(), c.answer) << c.step;
            ASSERT_NE(refusedOn.load(), nullptr) << c.step;
            EXPECT_EQ(handleOpen(refusedOn), c.answer == opened()) << c.step;
        }
        p.send(openReq());
        if (c.answer == opened()) {
            EXPECT_EQ(p.next(), closed("reopening")) << c.step;
        }
        EXPECT_EQ(p.next(), opened()) << c.step;
        p.send({{"op", "close"}});
        EXPECT_EQ(p.next(), closed("closed by page")) << c.step;
    }
}

}  // namespace
}  // namespace tallwyn::platform
