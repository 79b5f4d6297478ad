#include "pageserver/session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <climits>

#include "common/log.h"
#include "common/text.h"
#include "pageserver/catalogue.h"
#include "pageserver/origin.h"
#include "pageserver/request.h"
#include "pageserver/wsreader.h"
#include "platform/serial.h"

namespace tallwyn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr uint8_t opClose = 0x8, opPong = 0xA;
// Bytes of one message from the page at most.
constexpr size_t maxMessage = 1 << 20;

// Messages to the page, built outside coroutines (braced initialisers of string
// literals do not compile inside a coroutine body with g++ 12).
std::string errorJSON(const std::string& msg) {
    return json::serialize(json::object{{"msg", msg}, {"op", "error"}});
}
std::string helloJSON(const std::string& version) {
    return json::serialize(json::object{{"app", appID}, {"op", "hello"}, {"version", version}});
}
std::string openedJSON(const std::string& port) {
    return json::serialize(json::object{{"op", "opened"}, {"port", port}});
}
std::string closedJSON(const std::string& port, const std::string& reason) {
    return json::serialize(json::object{{"op", "closed"}, {"port", port}, {"reason", reason}});
}
std::string portsJSON(const std::vector<portInfo>& ports) {
    json::array arr;
    for (const auto& p : ports) arr.push_back(toJSON(p));
    return json::serialize(json::object{{"op", "ports"}, {"ports", std::move(arr)}});
}

std::string errorText(const error_code& ec) {
    if (ec == asio::error::eof) return "end of file";
    return ec.message();
}
}  // namespace

void doneSignal::close() {
    closed_ = true;
    timer_.cancel();
}

asio::awaitable<void> doneSignal::wait(std::chrono::milliseconds limit) {
    if (closed_) co_return;
    timer_.expires_after(limit);
    co_await timer_.async_wait(tuple);
}

pageSession::pageSession(server& srv, std::string origin, pageConn c)
    : srv(srv),
      origin(origin),
      conn(std::move(c)),
      out_(beast::get_lowest_layer(conn).socket(), writeLimit, [this] { cancel(); }),
      toPort_(conn.get_executor()),
      owner_(srv.ports(), std::move(origin)) {}

void pageSession::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    out_.close();
    error_code ignored;
    beast::get_lowest_layer(conn).socket().cancel(ignored);
}

asio::awaitable<void> pageSession::send(bool binary, std::string data) {
    if (cancelled_) co_return;
    co_await out_.send(binary, std::move(data));
}

asio::awaitable<void> pageSession::sendText(std::string text) {
    co_await send(false, std::move(text));
}

asio::awaitable<void> pageSession::writer() {
    auto self = shared_from_this();
    co_await out_.run();
}

portQueue::portQueue(asio::any_io_executor ex) : producerWake_(ex), consumerWake_(ex) {
    producerWake_.expires_at(asio::steady_timer::time_point::max());
    consumerWake_.expires_at(asio::steady_timer::time_point::max());
}

std::string portQueue::spare() {
    if (spares_.empty()) return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    s.clear();
    return s;
}

void portQueue::push(std::string data) {
    if (closed_) return;
    bytes_ += data.size();
    queue_.push_back(std::move(data));
    if (consumerWaiting_) consumerWake_.cancel();
}

asio::awaitable<void> portQueue::room() {
    while (!closed_ && bytes_ >= byteLimit) {
        producerWaiting_ = true;
        co_await producerWake_.async_wait(tuple);
        producerWaiting_ = false;
    }
}

void portQueue::recycle(std::string s) {
    // A few buffers cover the queue's depth; larger ones are not kept.
    if (spares_.size() < 8 && s.capacity() <= spareLimit) spares_.push_back(std::move(s));
}

asio::awaitable<bool> portQueue::pop(std::vector<std::string>& out, size_t maxBytes) {
    while (!closed_ && queue_.empty()) {
        consumerWaiting_ = true;
        co_await consumerWake_.async_wait(tuple);
        consumerWaiting_ = false;
    }
    if (queue_.empty()) co_return false;
    size_t bytes = 0;
    while (!queue_.empty() && (out.empty() || bytes + queue_.front().size() <= maxBytes)) {
        bytes += queue_.front().size();
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    inFlight_ += out.size();
    co_return true;
}

void portQueue::done(std::vector<std::string>& spent) {
    for (auto& s : spent) {
        bytes_ -= s.size();
        --inFlight_;
        recycle(std::move(s));
    }
    spent.clear();
    if (producerWaiting_) producerWake_.cancel();
}

asio::awaitable<void> portQueue::drained() {
    while (!closed_ && (!queue_.empty() || inFlight_ > 0)) {
        producerWaiting_ = true;
        co_await producerWake_.async_wait(tuple);
        producerWaiting_ = false;
    }
}

void portQueue::close() {
    closed_ = true;
    producerWake_.cancel();
    consumerWake_.cancel();
}

asio::awaitable<void> pageSession::writeToPort(const std::vector<std::string>& data) {
    serialPtr port;
    {
        std::lock_guard lock(mu_);
        port = port_;
    }
    if (!port) {
        for (size_t i = 0; i < data.size(); ++i)
            co_await sendText(errorJSON("no serial port open"));
        co_return;
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(data.size());
    for (const auto& d : data) bufs.emplace_back(asio::buffer(d));
    auto [ec, n] = co_await asio::async_write(*port, bufs, tuple);
    if (ec) co_await closePort("write failed: " + errorText(ec));
}

std::optional<size_t> pageSession::writePortNow(std::span<const asio::const_buffer> data) {
    serialPtr port;
    {
        std::lock_guard lock(mu_);
        port = port_;
    }
    if (!port) return std::nullopt;
    // Errors are left to the queued write, which reports them.
    auto [n, ec] = platform::writeWaiting(*port, data);
    return ec ? 0 : n;
}

void pageSession::flushGathered() {
    if (gathered_.empty()) return;
    // Without an open port every message is queued: its writer answers each with an error.
    bool wrote = false;
    size_t written = 0;
    if (toPort_.idle()) {
        std::array<asio::const_buffer, gatherLimit> bufs;
        size_t n = std::min(gathered_.size(), bufs.size());
        for (size_t i = 0; i < n; ++i) bufs[i] = asio::buffer(gathered_[i]);
        if (auto w = writePortNow(std::span(bufs.data(), n))) wrote = true, written = *w;
    }
    for (auto& m : gathered_) {
        if (wrote && written >= m.size()) {
            written -= m.size();
            toPort_.recycle(std::move(m));
            continue;
        }
        if (wrote) m.erase(0, written);
        wrote = false;
        toPort_.push(std::move(m));
    }
    gathered_.clear();
    gatheredBytes_ = 0;
}

// Writes the page's binary messages to the port in the order they arrived, each whole
// within one write; messages waiting together go in one write. The port in use is looked
// up per write, as a port may close or change between them.
asio::awaitable<void> pageSession::portWriter() {
    auto self = shared_from_this();
    std::vector<std::string> batch;
    while (co_await toPort_.pop(batch, portQueue::byteLimit)) {
        co_await writeToPort(batch);
        toPort_.done(batch);
    }
}

asio::awaitable<void> pageSession::endConnection(std::string closePayload) {
    co_await out_.sendFrame(opClose, std::move(closePayload));
    co_await out_.drained();
    // The page closes its side once it has our close frame; until then its bytes are
    // read and dropped, so that closing does not reset the connection under the frame.
    auto& stream = beast::get_lowest_layer(conn);
    error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    stream.expires_after(closeLimit);
    while (!ec && !cancelled_) {
        auto r = co_await stream.async_read_some(asio::buffer(sink), tuple);
        ec = std::get<0>(r);
    }
    stream.expires_never();
}

asio::awaitable<void> pageSession::readLoop() {
    using kind = wsReader::kind;
    auto& sock = beast::get_lowest_layer(conn).socket();
    wsReader rd(maxMessage);
    for (;;) {
        if (cancelled_) break;
        wsReader::event ev = rd.next();
        if (ev.what == kind::needMore) {
            // The page's messages gathered so far go to the port before the wait.
            flushGathered();
            std::span<char> room = rd.space();
            auto r = co_await sock.async_read_some(asio::buffer(room.data(), room.size()), tuple);
            if (std::get<0>(r)) break;
            rd.commit(std::get<1>(r));
            continue;
        }
        if (ev.what == kind::binary) {
            // Held back only while the page's next bytes are already here, so the port
            // gets the messages that came together in one write, and a lone one at once.
            std::string data = toPort_.spare();
            data.assign(ev.data.data(), ev.data.size());
            gatheredBytes_ += data.size();
            gathered_.push_back(std::move(data));
            if (gatheredBytes_ >= portQueue::byteLimit || gathered_.size() >= gatherLimit ||
                toPort_.full()) {
                flushGathered();
                co_await toPort_.room();
            }
            continue;
        }
        if (ev.what == kind::ping) {
            co_await out_.sendFrame(opPong, std::string(ev.data.data(), ev.data.size()));
            continue;
        }
        if (ev.what == kind::pong) continue;
        if (ev.what == kind::close || ev.what == kind::fail) {
            // A page's goodbye is answered with its own code; a broken rule with ours.
            std::string reply;
            if (ev.code != 0) {
                reply.push_back(static_cast<char>(ev.code >> 8));
                reply.push_back(static_cast<char>(ev.code & 0xFF));
            }
            flushGathered();
            co_await endConnection(std::move(reply));
            break;
        }
        std::string data(ev.data.data(), ev.data.size());
        // Requests act in arrival order: the bytes sent before this one are written first.
        flushGathered();
        co_await toPort_.drained();
        auto req = decodePageRequest(data);
        if (!req) {
            co_await sendText(errorJSON("bad request"));
            continue;
        }
        if (req->Op == "list") {
            // Listing asks the system (sysfs, SetupAPI) and may block.
            Result<std::vector<portInfo>> ports = fail("");
            std::function<void()> job = [&ports] { ports = listPorts(); };
            co_await srv.offload(std::move(job));
            if (!ports) {
                co_await sendText(errorJSON("cannot list ports: " + ports.error().msg));
            } else {
                co_await sendText(portsJSON(*ports));
            }
        } else if (req->Op == "open") {
            auto st = co_await openPort(req->Port, req->Baud);
            if (!st) {
                co_await sendText(errorJSON(st.error().msg));
            } else {
                srv.refreshStatus();
                co_await sendText(openedJSON(req->Port));
            }
        } else if (req->Op == "close") {
            co_await closePort("closed by page");
            srv.refreshStatus();
        } else {
            co_await sendText(errorJSON("unknown op " + req->Op));
        }
    }
    // Messages read before the end still reach the port, as they would have had each been
    // written before the next read.
    flushGathered();
    co_await toPort_.drained();
}

asio::awaitable<Status> pageSession::openPort(const std::string& name, int64_t baud) {
    if (name.empty()) co_return fail("no port given");
    co_await closePort("reopening");
    if (auto st = srv.claim(name, owner_); !st) co_return st;
    if (baud <= 0) baud = 115200;

    // Only ports of the catalogue are opened: a page must not reach other terminals or
    // devices by naming their paths.
    if (!isListedPort(name)) {
        srv.release(name, owner_);
        co_return fail("cannot open " + name +
                       ": not a serial port of this PC (is a serial monitor using it?)");
    }
    auto port = std::make_shared<asio::serial_port>(conn.get_executor());
    unsigned rate = baud > static_cast<int64_t>(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(baud);
    error_code openErr;
    // A named job, not a temporary: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    std::function<void()> openJob = [&] { openErr = platform::openSerialPort(*port, name, rate); };
    co_await srv.offload(std::move(openJob));
    if (auto ec = openErr) {
        srv.release(name, owner_);
        co_return fail("cannot open " + name + ": " + ec.message() +
                       " (is a serial monitor using it?)");
    }
    (void)platform::setModemLinesOff(*port);
    if (auto ec = platform::setReadTimeouts(*port)) {
        platform::closeSerialPort(*port);
        srv.release(name, owner_);
        co_return fail("cannot configure " + name + ": " + ec.message());
    }
    (void)platform::discardInput(*port);

    auto done = std::make_shared<doneSignal>(conn.get_executor());
    {
        std::lock_guard lock(mu_);
        port_ = port;
        portName_ = name;
        portDone_ = done;
    }
    logLine("opened " + name + " @ " + std::to_string(baud));
    asio::co_spawn(conn.get_executor(), portReader(port, done), asio::detached);
    co_return Status{};
}

asio::awaitable<void> pageSession::portReader(serialPtr port, std::shared_ptr<doneSignal> done) {
    auto self = shared_from_this();
    std::array<char, readBufferSize> buf;
    std::vector<std::string> reads;
    error_code ec;
    for (;;) {
        {
            // A port taken away by closePort is never read again: its close may be
            // running on the pool.
            std::lock_guard lock(mu_);
            if (port_ != port) break;
        }
        size_t n;
        std::tie(ec, n) = co_await port->async_read_some(asio::buffer(buf), tuple);
        if (n > 0 && !cancelled_) {
            reads.emplace_back(buf.data(), n);
            // A large read means the driver is likely to hold more already (a terminal
            // hands over at most one byte less than its 4 KiB buffer): those reads are
            // taken now, each still a message of its own, and one socket write carries
            // them all. Small reads, the usual ones, go out at once.
            if (n >= readBufferSize / 2 && !ec)
                ec = platform::readWaiting(*port, reads, readBufferSize, readBurst);
            co_await out_.sendBinaries(reads);
        }
        if (ec) break;
        if (cancelled_) {
            done->close();
            co_return;
        }
    }
    bool stillOurs;
    {
        std::lock_guard lock(mu_);
        stillOurs = port_ == port;
    }
    done->close();
    if (stillOurs)
        asio::co_spawn(conn.get_executor(), closePort("port lost: " + errorText(ec)),
                       asio::detached);
}

asio::awaitable<void> pageSession::closePort(std::string reason) {
    auto self = shared_from_this();
    serialPtr port;
    std::string name;
    std::shared_ptr<doneSignal> done;
    {
        std::lock_guard lock(mu_);
        port = std::move(port_);
        name = std::move(portName_);
        done = std::move(portDone_);
        port_.reset();
        portName_.clear();
    }
    if (!port) co_return;
    srv.release(name, owner_);
    // The reader is stopped on this thread first; the close itself runs on the pool,
    // because a USB port's close can wait many seconds for unsent output.
    error_code ignored;
    port->cancel(ignored);
    if (done) co_await done->wait(2000ms);
    std::function<void()> closeJob = [port] { platform::closeSerialPort(*port); };
    co_await srv.offload(std::move(closeJob));
    logLine("closed " + name + ": " + reason);
    if (cancelled_) co_return;
    co_await sendText(closedJSON(name, reason));
}

asio::awaitable<void> handleSerial(server& srv, beast::tcp_stream stream, httpRequest req) {
    auto it = req.find(http::field::origin);
    std::string origin = it == req.end() ? std::string() : std::string(it->value());
    if (!originAllowed(origin, srv.extraOrigin)) {
        logLine("rejected /serial from origin " + quote(origin));
        httpResponse res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = "origin not allowed\n";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, tuple);
        error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
    }

    if (!validWebSocketKey(std::string_view(req[http::field::sec_websocket_key]))) {
        // The handshake library checks only the key's length; a key that is not 16
        // bytes in base64 is a malformed handshake.
        error_code bad = websocket::error::bad_sec_key;
        logLine("ws accept: " + bad.message());
        httpResponse res{http::status::bad_request, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = bad.message() + "\n";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, tuple);
        error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
    }
    pageConn ws(std::move(stream));
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = 5s;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.auto_fragment(false);
    ws.read_message_max(1 << 20);
    auto [ec] = co_await ws.async_accept(req, tuple);
    if (ec) {
        logLine("ws accept: " + ec.message());
        co_return;
    }

    auto s = std::make_shared<pageSession>(srv, origin, std::move(ws));
    s->slot = srv.admit(s.get(), [weak = std::weak_ptr<pageSession>(s)] {
        if (auto p = weak.lock()) p->cancel();
    });
    if (!s->slot.admitted()) {
        s->cancel();
        logLine("rejected " + origin + ": " + std::to_string(maxPages) +
                " pages already connected");
        co_await s->conn.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(1013),
                                    "too many pages connected"),
            tuple);
        error_code ignored;
        beast::get_lowest_layer(s->conn).socket().close(ignored);
        co_return;
    }
    logLine("client connected: " + origin);
    srv.refreshStatus();
    asio::co_spawn(s->conn.get_executor(), s->writer(), asio::detached);
    asio::co_spawn(s->conn.get_executor(), s->portWriter(), asio::detached);
    co_await s->sendText(helloJSON(srv.version));
    co_await s->readLoop();
    s->endPortWrites();
    co_await s->closePort("page disconnected");
    s->cancel();
    error_code ignored;
    beast::get_lowest_layer(s->conn).socket().close(ignored);
    s->slot.leave();
    srv.refreshStatus();
    logLine("client disconnected: " + origin);
}

}  // namespace tallwyn
