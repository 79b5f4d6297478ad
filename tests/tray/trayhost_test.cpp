/*
 * Tests runTrayMode, which runs the page server behind a tray icon. Each test passes a driver
 * lambda in place of the platform tray: it receives the tray handlers and calls onReady, onClick
 * and onExit in turn, while the fixture's io_context and two-thread pool do the serving. One case
 * shows that a tray which fails to start leaves nothing posted. The other fetches /info while the
 * tray runs, checks that the status callback is installed on the network thread, and checks that
 * Quit runs the network's leave hook before the tray quits.
 */
#include "app/trayhost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>

#include "app/icon.h"
#include "pageserver/server.h"
#include "support/logcapture.h"
#include "tray/recordingtray.h"

namespace tallwyn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;

// A tray that tells when it was asked to quit.
struct signallingTray : testing::recordingTray {
    // Notified from quit() and waited on with the base class mutex mu, so waitQuit sees the quits
    // counter change under the same lock that guards it.
    std::condition_variable quitCv;
    void quit() override {
        testing::recordingTray::quit();
        quitCv.notify_all();
    }
    // Returns false when no quit arrives within ten seconds, so a hang shows up as a failed
    // expectation instead of a stuck test.
    bool waitQuit() {
        std::unique_lock lk(mu);
        return quitCv.wait_for(lk, std::chrono::seconds(10), [&] { return quits > 0; });
    }
};

// Sends one HTTP/1.1 GET for /info with Connection: close and reads until the peer closes. The
// end-of-file error from that read is expected and is ignored, so the result is the raw response
// with its headers.
std::string getInfo(uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

// The listener binds port 0 on loopback so the system picks a free port. The destructor stops and
// joins the pool so no pool job outlives the fixture members it may use.
struct TrayHost : ::testing::Test {
    testing::logCapture log;
    asio::io_context io{1};
    asio::thread_pool pool{2};
    tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
    server srv{io, appVersion, {}, nullptr, false};
    trayStart start{makeIcon(128, 136, 144), makeIcon(34, 168, 85), 47321, false, false, false};
    ~TrayHost() override {
        pool.stop();
        pool.join();
    }
};

TEST_F(TrayHost, NoTrayStartsNothing) {
    // The driver fails without calling any handler, as a platform without a tray would.
    auto st = runTrayMode(srv, io, pool, listener, start, {}, [&](const platform::trayHandlers&) {
        return Status(fail("no tray available"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "no tray available");
    EXPECT_FALSE(srv.hasStatus());
    // poll returns how many handlers it ran, so zero shows runTrayMode queued nothing on io.
    EXPECT_EQ(io.poll(), 0u);  // nothing was posted: no serving, no status
}

TEST_F(TrayHost, ServesWhileTheTrayRunsAndQuitLeavesFirst) {
    auto tray = std::make_shared<signallingTray>();
    std::vector<std::string> order;
    std::mutex orderMu;
    trayNetwork net;
    net.netLeave = [&](const std::string& reason) {
        std::lock_guard lk(orderMu);
        order.push_back("leave " + reason);
    };
    std::string info;
    bool quitAfterLeave = false;
    auto st = runTrayMode(srv, io, pool, listener, start, net,
                          [&](const platform::trayHandlers& h) -> Status {
                              // The /info fetch below relies on the server accepting connections
                              // once onReady has handed over the tray.
                              h.onReady(tray);
                              info = getInfo(listener.local_endpoint().port());
                              // The status callback was put in place on the network thread before
                              // serving.
                              std::promise<bool> installed;
                              // Posting to io runs the check on the network thread, and the
                              // promise carries the answer back to this driver thread.
                              asio::post(io, [&] { installed.set_value(srv.hasStatus()); });
                              EXPECT_TRUE(installed.get_future().get());
                              // Item 12 is the Quit entry, as the title check on tray->get(12)
                              // after the run confirms.
                              h.onClick(12);  // Quit
                              EXPECT_TRUE(tray->waitQuit());
                              {
                                  std::lock_guard lk(orderMu);
                                  // At the moment quit is seen, exactly one leave, with reason
                                  // "left", must already be recorded.
                                  quitAfterLeave = order == std::vector<std::string>{"leave left"};
                              }
                              h.onExit();
                              return {};
                          });
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_THAT(info, HasSubstr("\"app\":\"tallwyn-link\""));
    EXPECT_TRUE(quitAfterLeave);
    EXPECT_EQ(tray->get(12).title, "Quit");
    auto text = log.text();
    // Takes the last word of the log: rfind starts at size()-2 to skip the final newline and finds
    // the space before that word.
    EXPECT_EQ(text.substr(text.rfind(' ', text.size() - 2) + 1), "exiting\n");
}

}  // namespace
}  // namespace tallwyn
