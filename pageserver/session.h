#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "pageserver/http.h"
#include "pageserver/server.h"

namespace tallwyn {

// One outgoing WebSocket message.
struct wsMsg {
    bool binary = false;
    std::string data;
};

// Closed by a port's reader as it ends; closePort waits on it for a bounded time.
class doneSignal {
  public:
    explicit doneSignal(boost::asio::any_io_executor ex) : timer_(ex) {}
    void close();
    // Completes when closed or after `limit`, whichever comes first.
    boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);

  private:
    bool closed_ = false;
    boost::asio::steady_timer timer_;
};

// One connected page.
class pageSession : public std::enable_shared_from_this<pageSession> {
  public:
    static constexpr size_t queueCapacity = 256;
    static constexpr size_t readBufferSize = 4096;

    pageSession(server& srv, std::string origin,
                boost::beast::websocket::stream<boost::beast::tcp_stream> conn);

    server& srv;
    const std::string origin;
    boost::beast::websocket::stream<boost::beast::tcp_stream> conn;
    // The page's place among the connected pages; empty until admitted.
    pageSlot slot;

    bool done() const { return cancelled_; }
    void cancel();

    // Queues one message, waiting while the queue is full; dropped once the session ends.
    boost::asio::awaitable<void> send(bool binary, std::string data);
    // Sends one compact JSON text as a text message.
    boost::asio::awaitable<void> sendText(std::string text);
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> readLoop();

    boost::asio::awaitable<Status> openPort(const std::string& name, int64_t baud);
    boost::asio::awaitable<void> closePort(std::string reason);

  private:
    using serialPtr = std::shared_ptr<boost::asio::serial_port>;
    boost::asio::awaitable<void> portReader(serialPtr port, std::shared_ptr<doneSignal> done);
    boost::asio::awaitable<void> writeToPort(std::string data);

    bool cancelled_ = false;
    boost::asio::experimental::channel<void(boost::system::error_code, wsMsg)> out_;
    static constexpr std::chrono::seconds writeLimit{10};
    void armWriteWatchdog(std::chrono::steady_clock::time_point at);
    boost::asio::steady_timer writeTimer_;
    bool writing_ = false;
    bool watchdogArmed_ = false;
    std::chrono::steady_clock::time_point writeStart_;

    // Declared before the port, so the claim is released only after the port is gone.
    portOwner owner_;
    std::mutex mu_;  // guards port_, portName_, portDone_
    serialPtr port_;
    std::string portName_;
    std::shared_ptr<doneSignal> portDone_;
};

// The /serial handler: runs the whole life of one page's session.
boost::asio::awaitable<void> handleSerial(server& srv, boost::beast::tcp_stream stream,
                                          httpRequest req);

}  // namespace tallwyn
