#include <gtest/gtest.h>
#include <sys/file.h>

#include "fixture.h"
#include "pageserver/catalogue.h"

using namespace fixture;

namespace {

const std::string kOrigin = "http://localhost:8080";

void setExtraPorts(const std::vector<std::string>& paths) {
    std::string v;
    for (const auto& p : paths) v += (v.empty() ? "" : ",") + p;
    ::setenv("TALLWYN_EXTRA_PORTS", v.c_str(), 1);
}

std::string text(const json::value& v) {
    return json::serialize(v);
}

// A text field of a JSON object, or "<missing>".
std::string fld(const json::value& v, const char* key) {
    if (!v.is_object()) return "<not an object: " + json::serialize(v) + ">";
    auto* f = v.as_object().if_contains(key);
    if (!f || !f->is_string()) return "<missing>";
    return std::string(f->as_string().c_str());
}

// Keeps the device sending until destroyed or `limit` passed.
class flooder {
  public:
    flooder(pty& dev, std::chrono::seconds limit)
        : thread_([this, &dev, limit] {
              std::string chunk(4096, 'x');
              ::fcntl(dev.fd(), F_SETFL, O_NONBLOCK);
              auto deadline = std::chrono::steady_clock::now() + limit;
              while (!stop_ && std::chrono::steady_clock::now() < deadline)
                  if (::write(dev.fd(), chunk.data(), chunk.size()) < 0)
                      std::this_thread::sleep_for(1ms);
          }) {}
    ~flooder() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `n` bytes in which a lost, repeated or reordered byte shows.
std::string countingPattern(size_t n, size_t step, size_t period) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * step + i / period) & 0xFF);
    return s;
}

// Binary messages until `total` bytes came (or the stream stopped); `check` sees each.
template <class Check>
std::string readStream(page& p, size_t total, Check check) {
    std::string got;
    while (got.size() < total) {
        auto m = p.read();
        if (m.ec || m.timedOut) break;
        if (!check(m)) break;
        got += m.data;
    }
    return got;
}

// Connects the page, takes its hello and opens the device's port.
void openOnePort(helper& h, page& p, pty& dev) {
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    p.read();
    p.sendText(openReq(dev.path()));
    ASSERT_EQ(fld(p.readJSON(), "op"), "opened");
}

}  // namespace

class PageSession : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv("TALLWYN_EXTRA_PORTS"); }
    logCapture log;
};

TEST_F(PageSession, HelloListOpenAndBytesBothWays) {
    pty dev;
    setExtraPorts({dev.path() + "@1a86:7523"});
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    auto hello = p.read();
    EXPECT_FALSE(hello.binary);
    EXPECT_EQ(hello.data, std::string(R"({"app":"tallwyn-link","op":"hello","version":")") +
                              tallwyn::appVersion + "\"}");

    p.sendText(R"({"op":"list"})");
    auto ports = p.readJSON();
    ASSERT_TRUE(ports.is_object()) << text(ports);
    EXPECT_EQ(ports.at("op"), "ports");
    // The system's ports come first, then the extra ports.
    auto sys = tallwyn::platform::enumerateSerialPorts();
    ASSERT_TRUE(sys);
    auto& arr = ports.at("ports").as_array();
    ASSERT_EQ(arr.size(), sys->size() + 1);
    EXPECT_EQ(text(arr.back()),
              R"({"name":")" + dev.path() +
                  R"(","vid":"1A86","pid":"7523","desc":"CH340","likely":true,"usb":true})");

    // baud 0 means 115200.
    p.sendText(openReq(dev.path(), 0));
    EXPECT_EQ(text(p.readJSON()), R"({"op":"opened","port":")" + dev.path() + R"("})");
    EXPECT_TRUE(log.waitFor("opened " + dev.path() + " @ 115200"));
    EXPECT_EQ(h.lastStatus(),
              std::make_pair(tallwyn::portKey(dev.path()) + " -> localhost:8080", true));

    p.sendBinary(std::string("ping\x00\xff", 6));
    EXPECT_EQ(dev.read(6), std::string("ping\x00\xff", 6));
    dev.write("pong from the device");
    EXPECT_EQ(p.readBytes(20), "pong from the device");

    // Reopening the same port closes it first.
    p.sendText(openReq(dev.path(), 9600));
    EXPECT_EQ(text(p.readJSON()),
              R"({"op":"closed","port":")" + dev.path() + R"(","reason":"reopening"})");
    EXPECT_EQ(text(p.readJSON()), R"({"op":"opened","port":")" + dev.path() + R"("})");
    EXPECT_TRUE(log.waitFor("closed " + dev.path() + ": reopening"));
    EXPECT_TRUE(log.waitFor("opened " + dev.path() + " @ 9600"));

    p.sendText(R"({"op":"close"})");
    EXPECT_EQ(text(p.readJSON()),
              R"({"op":"closed","port":")" + dev.path() + R"(","reason":"closed by page"})");
    // A second close has nothing to close and sends nothing; the status is refreshed anyway.
    p.sendText(R"({"op":"close"})");
    p.sendText(R"({"op":"nothing"})");
    EXPECT_EQ(text(p.readJSON()), R"({"msg":"unknown op nothing","op":"error"})");
    EXPECT_EQ(h.lastStatus(),
              std::make_pair(std::string("1 page(s) connected, no port open"), true));
}

TEST_F(PageSession, BadRequestsGetAnswersAndTheSessionGoesOn) {
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    p.read();
    struct Case {
        std::string request;
        bool binary;
        std::string answer;
    } cases[] = {
        {"not json", false, R"({"msg":"bad request","op":"error"})"},
        {R"({"op":"open","baud":"fast"})", false, R"({"msg":"bad request","op":"error"})"},
        {R"({"op":"LIST"})", false, R"({"msg":"unknown op LIST","op":"error"})"},
        {"null", false, R"({"msg":"unknown op ","op":"error"})"},
        {R"({"port":"x"})", false, R"({"msg":"unknown op ","op":"error"})"},
        {R"({"op":"open"})", false, R"({"msg":"no port given","op":"error"})"},
        {"bytes", true, R"({"msg":"no serial port open","op":"error"})"},
    };
    for (const auto& c : cases) {
        c.binary ? p.sendBinary(c.request) : p.sendText(c.request);
        EXPECT_EQ(text(p.readJSON()), c.answer) << c.request;
    }
    p.sendText(R"({"OP":"list"})");
    EXPECT_EQ(fld(p.readJSON(), "op"), "ports");
}

TEST_F(PageSession, OnlyCataloguedPortsOpen) {
    pty listed, unlisted;
    setExtraPorts({listed.path()});
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    p.read();
    const std::string tail = ": not a serial port of this PC (is a serial monitor using it?)";
    for (const std::string& name :
         {unlisted.path(), " " + listed.path() + " ", std::string("/etc/passwd")}) {
        p.sendText(openReq(name));
        EXPECT_EQ(fld(p.readJSON(), "msg"), "cannot open " + name + tail) << name;
    }
    // A refused open keeps no claim behind.
    tallwyn::portOwner other(h.srv.ports(), "http://other.local");
    EXPECT_TRUE(h.srv.claim(listed.path(), other));
    h.srv.release(listed.path(), other);

    // A listed path that is gone fails with the system's reason.
    std::string gone = "/dev/pts/999999";
    setExtraPorts({listed.path(), gone});
    p.sendText(openReq(gone));
    auto msg = fld(p.readJSON(), "msg");
    EXPECT_TRUE(msg.starts_with("cannot open " + gone + ": ")) << msg;
    EXPECT_TRUE(msg.ends_with(" (is a serial monitor using it?)")) << msg;
}

TEST_F(PageSession, OnePortOneOwner) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page a, b;
    ASSERT_FALSE(a.connect(h.port, "http://localhost:8080"));
    ASSERT_FALSE(b.connect(h.port, "http://192.168.1.7:3000"));
    a.read();
    b.read();
    a.sendText(openReq(dev.path()));
    ASSERT_EQ(fld(a.readJSON(), "op"), "opened");

    // Another spelling of the same port is the same port.
    std::string upper = tallwyn::toUpper(dev.path());
    b.sendText(openReq(upper));
    EXPECT_EQ(fld(b.readJSON(), "msg"),
              upper + " is in use by the page from localhost:8080; disconnect it there first");

    a.sendText(R"({"op":"close"})");
    ASSERT_EQ(fld(a.readJSON(), "op"), "closed");
    b.sendText(openReq(dev.path()));
    ASSERT_EQ(fld(b.readJSON(), "op"), "opened");

    // The owner going away frees the port for the other page at once.
    a.sendText(openReq(dev.path()));
    EXPECT_EQ(
        fld(a.readJSON(), "msg"),
        dev.path() + " is in use by the page from 192.168.1.7:3000; disconnect it there first");
    b.drop();
    ASSERT_TRUE(log.waitFor("closed " + dev.path() + ": page disconnected"));
    ASSERT_TRUE(log.waitFor("client disconnected: http://192.168.1.7:3000"));
    a.sendText(openReq(dev.path()));
    EXPECT_EQ(fld(a.readJSON(), "op"), "opened");
    dev.write("still here");
    EXPECT_EQ(a.readBytes(10), "still here");
}

// A port that a serial monitor holds is refused with a cause the user can act on, and
// while a page holds a port no other program gets its bytes.
TEST_F(PageSession, PortsAreExclusiveAgainstOtherPrograms) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page a;
    ASSERT_FALSE(a.connect(h.port, kOrigin));
    a.read();

    int monitor = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(monitor, 0);
    ASSERT_EQ(::flock(monitor, LOCK_EX | LOCK_NB), 0);
    a.sendText(openReq(dev.path()));
    EXPECT_EQ(fld(a.readJSON(), "msg"), "cannot open " + dev.path() +
                                            ": Device or resource busy (is a serial "
                                            "monitor using it?)");
    ::close(monitor);

    a.sendText(openReq(dev.path()));
    ASSERT_EQ(fld(a.readJSON(), "op"), "opened");
    int probe = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe >= 0) {
        EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "another program could lock the port";
        ::close(probe);
    }
    dev.write("all of it");
    EXPECT_EQ(a.readBytes(9), "all of it");
}

TEST_F(PageSession, LostPortIsClosedAndReleased) {
    auto dev = std::make_unique<pty>();
    std::string path = dev->path();
    setExtraPorts({path});
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    p.read();
    p.sendText(openReq(path));
    ASSERT_EQ(fld(p.readJSON(), "op"), "opened");
    auto statusBefore = h.lastStatus();
    dev->write("last words");
    EXPECT_EQ(p.readBytes(10), "last words");
    dev.reset();  // the device goes away

    auto closed = p.readJSON();
    ASSERT_TRUE(closed.is_object());
    EXPECT_EQ(fld(closed, "op"), "closed");
    EXPECT_EQ(fld(closed, "port"), path);
    EXPECT_TRUE(closed.at("reason").as_string().starts_with("port lost: ")) << text(closed);
    EXPECT_TRUE(log.waitFor("closed " + path + ": port lost: "));
    tallwyn::portOwner other(h.srv.ports(), "http://other.local");
    EXPECT_TRUE(h.srv.claim(path, other));
    h.srv.release(path, other);
    // A lost port does not refresh the status.
    EXPECT_EQ(h.lastStatus(), statusBefore);
}

TEST_F(PageSession, DeviceBytesArriveCompleteAndInOrderDespiteASlowPage) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, dev));

    // 4 MiB of a counting pattern, written while the page reads slowly at first.
    const size_t total = 4 << 20;
    const std::string pattern = countingPattern(total, 7, 251);
    std::thread writer([&] { dev.write(pattern); });
    std::this_thread::sleep_for(500ms);
    size_t messages = 0;
    std::string got = readStream(p, total, [&](const page::msg& m) {
        EXPECT_TRUE(m.binary);
        EXPECT_LE(m.data.size(), 4096u);
        ++messages;
        return m.binary && m.data.size() <= 4096;
    });
    writer.join();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == pattern) << "bytes lost or reordered";
    EXPECT_GE(messages, total / 4096);
}

// The page's pings and its close frame are answered while device bytes stream to it:
// every frame the page gets is well formed, the bytes come whole and in order, and the
// close handshake completes behind the data.
TEST_F(PageSession, PingsAndCloseAreAnsweredInTheMiddleOfAStream) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, dev));

    const size_t total = 2 << 20;
    const std::string pattern = countingPattern(total, 13, 4093);
    std::thread writer([&] { dev.write(pattern); });
    int pongs = 0;
    p.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == "are you there") ++pongs;
    });
    size_t messages = 0;
    p.ws.ping("are you there");
    std::string got = readStream(p, total, [&](const page::msg& m) {
        EXPECT_TRUE(m.binary);
        if (++messages % 16 == 0) p.ws.ping("are you there");
        return m.binary;
    });
    writer.join();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == pattern) << "bytes lost or reordered";
    EXPECT_GT(pongs, 0);

    // Device bytes still on their way when the page says goodbye come before the answer.
    dev.write(std::string(64 * 1024, 'z'));
    beast::error_code ec;
    p.ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(log.waitFor("client disconnected: " + kOrigin, 5s));
}

TEST_F(PageSession, CloseWhileTheQueueIsFullWaitsBoundedly) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, dev));

    // The page stops reading; the device keeps sending until everything backs up.
    auto flood = std::make_unique<flooder>(dev, 20s);
    std::this_thread::sleep_for(1500ms);

    // A stalled page holds up nobody else.
    page other;
    ASSERT_FALSE(other.connect(h.port, "http://localhost:9000"));
    EXPECT_NE(other.read(2s).data.find("hello"), std::string::npos);
    other.sendText(R"({"op":"list"})");
    EXPECT_EQ(fld(other.readJSON({}, 2s), "op"), "ports");

    auto start = std::chrono::steady_clock::now();
    p.sendText(R"({"op":"close"})");
    EXPECT_TRUE(log.waitFor("closed " + dev.path() + ": closed by page", 10s));
    auto waited = std::chrono::steady_clock::now() - start;
    flood.reset();
    EXPECT_GE(waited, 1500ms);  // the reader was stuck, so close waited for it

    // Draining the queue delivers everything read before the close, then "closed".
    std::string bytes;
    auto closed = p.readJSON(&bytes, 10s);
    ASSERT_TRUE(closed.is_object());
    EXPECT_EQ(fld(closed, "reason"), "closed by page");
    EXPECT_GT(bytes.size(), 256u * 100);
}

TEST_F(PageSession, APageThatStopsReadingIsDisconnectedAfterTheWriteLimit) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, dev));
    auto flood = std::make_unique<flooder>(dev, 30s);
    // Once the socket is full, one write waits 10 s and then the session ends, freeing the port.
    EXPECT_TRUE(log.waitFor("closed " + dev.path() + ": page disconnected", 25s));
    EXPECT_TRUE(log.waitFor("client disconnected: " + kOrigin, 5s));
    flood.reset();
    tallwyn::portOwner other(h.srv.ports(), "http://other.local");
    EXPECT_TRUE(h.srv.claim(dev.path(), other));
    h.srv.release(dev.path(), other);
}

// The page's bytes reach a slow port whole and in order, a request after them acts only
// once they are written, and the page is held back instead of the helper buffering
// whatever the page sends.
TEST_F(PageSession, PageBytesReachASlowPortInOrderWithBackpressure) {
    pty dev;
    setExtraPorts({dev.path()});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, dev));

    // More than the socket buffers and the port's own buffer hold together.
    const size_t total = 48 << 20, msgSize = 4096;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        std::string msg(msgSize, '\0');
        for (size_t off = 0; off < total; off += msgSize) {
            for (size_t i = 0; i < msgSize; ++i) msg[i] = static_cast<char>((off + i) % 251);
            p.sendBinary(msg);
            sent += msgSize;
        }
        p.sendText(R"({"op":"close"})");
    });
    // The device does not read: the page must be held back well before the end.
    std::this_thread::sleep_for(1500ms);
    size_t stalledAt = sent;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sent.load(), stalledAt) << "the page kept sending into a stalled port";
    EXPECT_LT(stalledAt, total / 2);

    // The device reads slowly at first, then at full speed.
    size_t got = 0;
    bool inOrder = true;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got < total && std::chrono::steady_clock::now() < deadline) {
        auto chunk = dev.read(std::min<size_t>(total - got, 65536), 2000ms);
        if (chunk.empty()) break;
        for (size_t i = 0; i < chunk.size() && inOrder; ++i)
            inOrder = static_cast<unsigned char>(chunk[i]) == (got + i) % 251;
        got += chunk.size();
        if (got < (1u << 20)) std::this_thread::sleep_for(20ms);
    }
    sender.join();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(inOrder) << "bytes reordered or changed";
    // "close" came after the bytes, so it closed the port only once they were written.
    EXPECT_EQ(text(p.readJSON()),
              R"({"op":"closed","port":")" + dev.path() + R"(","reason":"closed by page"})");
}

// A port that takes nothing while the page keeps sending: the session is stuck on it as
// a blocking write would be, and a device that goes away ends the wait with the write's
// error; the port is released and the page goes on.
TEST_F(PageSession, AStalledPortThatGoesAwayIsClosedAndTheSessionGoesOn) {
    auto dev = std::make_unique<pty>();
    std::string path = dev->path();
    setExtraPorts({path});
    helper h;
    page p;
    ASSERT_NO_FATAL_FAILURE(openOnePort(h, p, *dev));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::string msg(4096, 'z');
        beast::error_code ec;
        p.ws.binary(true);
        for (int i = 0; i < 4096 && !stop && !ec; ++i) p.ws.write(asio::buffer(msg), ec);
    });
    std::this_thread::sleep_for(1500ms);
    dev.reset();  // unplugged while the port's writes are stuck
    stop = true;
    sender.join();

    auto closed = p.readJSON({}, 10s);
    ASSERT_TRUE(closed.is_object());
    // "no serial port open" answers for messages that were still on their way are fine.
    for (int i = 0; i < 10000 && fld(closed, "op") == "error"; ++i) {
        EXPECT_EQ(fld(closed, "msg"), "no serial port open");
        closed = p.readJSON({}, 10s);
    }
    EXPECT_EQ(fld(closed, "op"), "closed");
    auto reason = fld(closed, "reason");
    EXPECT_TRUE(reason.starts_with("write failed: ") || reason.starts_with("port lost: "))
        << reason;
    EXPECT_TRUE(log.waitFor("closed " + path + ": " + reason));
    tallwyn::portOwner other(h.srv.ports(), "http://other.local");
    EXPECT_TRUE(h.srv.claim(path, other));
    h.srv.release(path, other);
    p.sendText(R"({"op":"list"})");
    auto next = p.readJSON({}, 10s);
    for (int i = 0; i < 10000 && fld(next, "op") == "error"; ++i) next = p.readJSON({}, 10s);
    EXPECT_EQ(fld(next, "op"), "ports");
}

TEST_F(PageSession, AtMostEightPages) {
    helper h;
    std::vector<std::unique_ptr<page>> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(std::make_unique<page>());
        ASSERT_FALSE(pages.back()->connect(h.port, kOrigin));
        ASSERT_EQ(pages.back()->read().data.find("hello") != std::string::npos, true);
    }
    ASSERT_TRUE(h.waitSessions(8));
    EXPECT_EQ(h.lastStatus(),
              std::make_pair(std::string("8 page(s) connected, no port open"), true));

    page ninth;
    ASSERT_FALSE(ninth.connect(h.port, "http://localhost:9999"));  // the handshake completes
    auto m = ninth.read();
    EXPECT_EQ(m.ec, websocket::error::closed);
    EXPECT_EQ(ninth.ws.reason().code, 1013);
    EXPECT_EQ(ninth.ws.reason().reason, "too many pages connected");
    EXPECT_TRUE(log.waitFor("rejected http://localhost:9999: 8 pages already connected"));
    EXPECT_EQ(h.sessionCount(), 8u);

    pages.front()->drop();
    ASSERT_TRUE(h.waitSessions(7));
    page late;
    ASSERT_FALSE(late.connect(h.port, kOrigin));
    EXPECT_NE(late.read().data.find("hello"), std::string::npos);
}

TEST_F(PageSession, MessagesOverOneMebibyteEndTheSession) {
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, kOrigin));
    p.read();
    p.sendBinary(std::string(1 << 20, 'a'));  // exactly at the limit: still fine
    EXPECT_EQ(fld(p.readJSON(), "msg"), "no serial port open");
    p.sendBinary(std::string((1 << 20) + 1, 'a'));
    auto m = p.read();
    EXPECT_EQ(m.ec, websocket::error::closed);
    EXPECT_EQ(p.ws.reason().code, 1009);
    EXPECT_TRUE(h.waitSessions(0));
    EXPECT_TRUE(log.waitFor("client disconnected: " + kOrigin));
    EXPECT_EQ(h.lastStatus(),
              std::make_pair(std::string("Idle - waiting for the Tallwyn page"), false));
}

// A frame that breaks the protocol's rules ends the session with a close frame saying
// so, as a page's own goodbye does with its code echoed.
TEST_F(PageSession, BrokenFramesAreAnsweredWithAProtocolErrorAndTheSessionEnds) {
    helper h;
    struct tc {
        const char* name;
        std::string raw;
        uint16_t code;
    };
    const tc cases[] = {
        {"unmasked binary frame", std::string("\x82\x01x", 3), 1002},
        {"fragmented ping", std::string("\x09\x80\0\0\0\0", 6), 1002},
        {"text that is not UTF-8", std::string("\x81\x81\0\0\0\0\xff", 7), 1007},
        {"goodbye with code 4000", std::string("\x88\x82\0\0\0\0\x0f\xa0", 8), 4000},
    };
    for (const auto& c : cases) {
        page p;
        ASSERT_FALSE(p.connect(h.port, kOrigin)) << c.name;
        p.read();  // hello
        asio::write(beast::get_lowest_layer(p.ws), asio::buffer(c.raw));
        auto m = p.read();
        EXPECT_EQ(m.ec, websocket::error::closed) << c.name << ": " << m.ec.message();
        EXPECT_EQ(p.ws.reason().code, c.code) << c.name;
        EXPECT_TRUE(h.waitSessions(0)) << c.name;
    }
}

TEST_F(PageSession, RefusedOrigins) {
    helper h({"tallwyn.example"});
    for (std::string origin : {"http://evil.example", "", "null"}) {
        page p;
        http::response<http::string_body> res;
        EXPECT_TRUE(p.connect(h.port, origin, &res)) << origin;
        EXPECT_EQ(res.result_int(), 403) << origin;
        EXPECT_EQ(res.body(), "origin not allowed\n");
        EXPECT_TRUE(log.waitFor("rejected /serial from origin " + tallwyn::quote(origin)));
    }
    page ok;
    EXPECT_FALSE(ok.connect(h.port, "https://tallwyn.example"));
    EXPECT_EQ(h.sessionCount() <= 1, true);
}
