/*
 * Runs the simulated boards on one io_context. Each board gets a pseudo-terminal, a reader
 * coroutine that feeds the PC's bytes to its boardLogic, and a writer coroutine that drains its
 * queue of output for the PC. Frames a board puts on the air are reserved on the shared
 * channelModel and held in air_ until their end time; airLoop then hands them to deliver, which
 * copies them to the receiving boards. Control lines from standard input or a Unix socket go
 * through command. start must run before the io_context runs, and stop unplugs every board and
 * ends the loop.
 */
#include "tools/boardsim/sim.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tallwyn::boardsim {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Output towards a PC that does not read is bounded; the rest is dropped.
constexpr size_t maxPendingToPC = 64 * 1024;

// Odd length fails at once with an empty result. A bad digit sets ok to false and stops the loop
// after that pair, so callers must check ok.
std::string hexDecode(std::string_view s, bool& ok) {
    std::string out;
    ok = s.size() % 2 == 0;
    for (size_t i = 0; ok && i < s.size(); i += 2) {
        auto nib = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            ok = false;
            return 0;
        };
        out.push_back(static_cast<char>(nib(s[i]) << 4 | nib(s[i + 1])));
    }
    return out;
}

// Splits on spaces, tabs and carriage returns and drops empty words, so a line from a socket
// client that ends in a carriage return parses the same.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// Seconds since 1970 with microseconds, as the air log and the verbose log write times.
std::string wallStamp(std::chrono::system_clock::time_point t) {
    // For 1234567 microseconds since the epoch this writes "1.234567".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return stamp;
}

// Flushed at once, so a program reading the simulator's output sees each line as soon as it is
// written.
void printLine(const std::string& s) {
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

simulator::simulator(asio::io_context& io, simOptions opt, std::vector<boardSettings> boards)
    : io_(io), opt_(std::move(opt)), channel_(opt_.timeFactor), airTimer_(io) {
    // Boards are numbered from 1 in the order given. That number is their position in boards_ plus
    // one, which deliver relies on.
    int i = 0;
    for (auto& s : boards) {
        auto b = std::make_unique<board>(std::move(s));
        b->index = ++i;
        // An ip that is not an address leaves addr all zero.
        b->addr = b->logic.cfg.address().value_or(ip4{});
        boards_.push_back(std::move(b));
    }
}

// stop does nothing when it has already run.
simulator::~simulator() {
    stop();
}

void simulator::log(const std::string& line) const {
    if (opt_.verbose) std::fprintf(stderr, "boardsim: %s\n", line.c_str());
}

// Opens a new pseudo-terminal pair for b and marks it plugged. A failure before the slave opens
// leaves b as it was.
std::string simulator::openPty(board& b) {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return std::string("posix_openpt: ") + std::strerror(errno);
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        std::string err = std::string("unlockpt: ") + std::strerror(errno);
        ::close(m);
        return err;
    }
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return "ptsname failed";
    }
    // The simulator holds the slave side open itself, in slaveFd, until unplug closes it.
    int s = ::open(name, O_RDWR | O_NOCTTY);
    if (s < 0) {
        std::string err = std::string("open ") + name + ": " + std::strerror(errno);
        ::close(m);
        return err;
    }
    // A raw line: no echo, no newline translation, every byte passed as it is.
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(s, TCSANOW, &t);
    }
    b.slaveFd = s;
    b.ptyPath = name;
    // A replaced master is kept in retired rather than destroyed, so an operation still pending on
    // it completes against a live object.
    if (b.master) b.retired.push_back(std::move(b.master));
    b.master = std::make_unique<asio::posix::stream_descriptor>(io_, m);
    b.plugged = true;
    if (!opt_.dir.empty()) {
        std::error_code ec;
        fs::create_directories(opt_.dir, ec);
        fs::path link = fs::path(opt_.dir) / ("board" + std::to_string(b.index));
        // Each call resets ec, so only the result of create_symlink decides the error below. A
        // link left from an earlier plug-in is removed first.
        fs::remove(link, ec);
        fs::create_symlink(b.ptyPath, link, ec);
        if (ec) return "cannot link " + link.string() + ": " + ec.message();
        b.link = link.string();
    }
    return {};
}

std::string simulator::start() {
    // The air log is truncated on every start.
    if (!opt_.airLog.empty()) {
        airLog_ = std::fopen(opt_.airLog.c_str(), "w");
        if (!airLog_) return "cannot write " + opt_.airLog + ": " + std::strerror(errno);
    }
    for (auto& b : boards_) {
        // The first board that fails ends start with its error.
        if (auto err = openPty(*b); !err.empty()) return err;
        std::string line = "board " + std::to_string(b->index) + " ip=" + b->logic.cfg.ip +
                           " name=" + b->logic.cfg.nodeName() + " pty=" + b->ptyPath;
        if (!b->link.empty()) line += " link=" + b->link;
        printLine(line);
        // The reader only runs once the io_context runs.
        asio::co_spawn(io_, reader(*b), asio::detached);
    }
    asio::co_spawn(io_, airLoop(), asio::detached);
    if (!opt_.control.empty()) {
        using sp = asio::local::stream_protocol;
        std::error_code ec;
        // A socket file left at the path is removed first, since bind fails on a path that exists.
        fs::remove(opt_.control, ec);
        boost::system::error_code bec;
        acceptor_ = std::make_unique<sp::acceptor>(io_);
        acceptor_->open(sp(), bec);
        if (!bec) acceptor_->bind(sp::endpoint(opt_.control), bec);
        if (!bec) acceptor_->listen(asio::socket_base::max_listen_connections, bec);
        if (bec) return "cannot listen on " + opt_.control + ": " + bec.message();
        asio::co_spawn(io_, controlLoop(), asio::detached);
    }
    if (opt_.useStdin) asio::co_spawn(io_, stdinLoop(), asio::detached);
    // Printed last, after every port and the control socket exist, so a test can wait for this
    // line.
    printLine("ready");
    return {};
}

// stopped_ makes repeated calls do nothing. Closing the acceptor ends the accept in controlLoop,
// and cancelling airTimer_ wakes airLoop, which then sees stopped_.
void simulator::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& b : boards_) unplug(*b);
    if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
        std::error_code fec;
        fs::remove(opt_.control, fec);
    }
    airTimer_.cancel();
    if (airLog_) std::fclose(airLog_);
    airLog_ = nullptr;
    io_.stop();
}

// Closing the master aborts the reader's pending read. Pending output is discarded and netMode is
// cleared, so deliver skips this board, while its counters and backlog stay.
void simulator::unplug(board& b) {
    if (!b.plugged) return;
    b.plugged = false;
    boost::system::error_code ec;
    b.master->close(ec);
    ::close(b.slaveFd);
    b.slaveFd = -1;
    b.out.clear();
    b.outBytes = 0;
    if (!b.link.empty()) {
        std::error_code fec;
        fs::remove(b.link, fec);
    }
    b.logic.netMode = false;
    log("board " + std::to_string(b.index) + " unplugged");
}

// The logic is replaced with a fresh boardLogic built from the same settings. This clears netMode,
// the attempt count, the boot flag and any partial input; the backlog lives in board and is kept.
std::string simulator::plug(board& b) {
    if (b.plugged) return "error board " + std::to_string(b.index) + " is plugged in";
    if (auto err = openPty(b); !err.empty()) return "error " + err;
    // A fresh board as after power-up, keeping its counters for the tests that read them.
    boardCounters kept = b.logic.c;
    b.logic = boardLogic(b.logic.cfg);
    b.logic.c = kept;
    asio::co_spawn(io_, reader(b), asio::detached);
    log("board " + std::to_string(b.index) + " plugged in");
    return "ok pty=" + b.ptyPath;
}

// Runs until the board is unplugged, and the operation_aborted that closing the master causes is
// not logged. Replies go to the PC before frames go on the air, each in the order fromPC gave
// them.
asio::awaitable<void> simulator::reader(board& b) {
    std::array<uint8_t, 4096> buf;
    while (b.plugged) {
        auto [ec, n] =
            co_await b.master->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) {
            if (ec != asio::error::operation_aborted)
                log("board " + std::to_string(b.index) + ": read: " + ec.message());
            co_return;
        }
        auto acts = b.logic.fromPC(byteView(buf).first(n));
        if (!acts.toPC.empty()) toPC(b, acts.toPC);
        for (auto& f : acts.transmit) transmit(b, std::move(f));
    }
}

// A chunk that would take the queued bytes past 64 KiB is dropped whole and counted as dropped.
// The writing flag keeps one writer per board at a time.
void simulator::toPC(board& b, const bytes& data) {
    if (!b.plugged) return;
    if (b.outBytes + data.size() > maxPendingToPC) {
        ++b.logic.c.dropped;
        return;
    }
    b.out.push_back(data);
    b.outBytes += data.size();
    if (!b.writing) {
        b.writing = true;
        asio::co_spawn(io_, writer(b), asio::detached);
    }
}

// Each chunk leaves the queue before its write, so outBytes counts only what still waits. A write
// error ends the writer with the rest still queued, and the next toPC starts a new one.
asio::awaitable<void> simulator::writer(board& b) {
    while (b.plugged && !b.out.empty()) {
        bytes next = std::move(b.out.front());
        b.out.pop_front();
        b.outBytes -= next.size();
        auto [ec, n] =
            co_await asio::async_write(*b.master, asio::buffer(next), as_tuple(use_awaitable));
        (void)n;
        if (ec) break;
    }
    b.writing = false;
}

void simulator::transmit(board& from, radioFrame f) {
    auto busyNotice = [&] {
        ++from.logic.c.busy;
        log("board " + std::to_string(from.index) + " busy notice at " +
            wallStamp(std::chrono::system_clock::now()) + ", backlog " +
            std::to_string(from.backlog));
        // The notice is a SLIP control frame that carries the backlog, capped at 255 to fit one
        // byte.
        const uint8_t notice[] = {0x00, ctlBusy, static_cast<uint8_t>(std::min(from.backlog, 255))};
        toPC(from, slipEncode(notice));
    };
    // backlog counts this board's frames submitted but not yet delivered. With -busy 3 and -queue
    // 8, the third outstanding frame brings a busy notice, and the ninth is dropped with one.
    if (from.backlog >= opt_.queueLimit) {
        ++from.logic.c.dropped;
        busyNotice();
        return;
    }
    ++from.backlog;
    if (from.backlog >= opt_.busyAt) busyNotice();
    ++from.logic.c.sent;
    if (airLog_) {
        std::string line =
            opt_.airLogTimes ? wallStamp(std::chrono::system_clock::now()) + " " : "";
        // An air-log line holds the board number and the packet as lowercase hex, led by the
        // wall-clock time when asked for.
        line += std::to_string(from.index) + " ";
        static constexpr char hex[] = "0123456789abcdef";
        for (uint8_t v : f.pkt) {
            line += hex[v >> 4];
            line += hex[v & 15];
        }
        line += "\n";
        std::fputs(line.c_str(), airLog_);
        std::fflush(airLog_);
    }
    auto air = airtimeOf(static_cast<int64_t>(f.pkt.size()), from.logic.cfg.fullMs(),
                         from.logic.cfg.smallMs());
    // Channel end times never decrease, so a frame added to a non-empty air_ ends no earlier than
    // the front the timer already waits for. Only an idle loop, waiting for the far future, must
    // be woken.
    bool wasIdle = air_.empty();
    const auto now = channelModel::clock::now();
    const auto end = channel_.submit(now, air);
    if (opt_.verbose) {
        // Wall-clock times, to line up with the air log and with packet captures.
        const auto wallNow = std::chrono::system_clock::now();
        // Steady-clock times are shown as wall time through their offset from now.
        auto wall = [&](channelModel::clock::time_point t) {
            return wallStamp(
                wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now));
        };
        log("board " + std::to_string(from.index) + " on air " + wall(channel_.lastStart()) +
            " to " + wall(end) + ", " + std::to_string(f.pkt.size()) + " bytes");
    }
    air_.push_back({end, from.index, std::move(f)});
    if (wasIdle) airTimer_.cancel();
}

// With nothing on the air, the timer waits without end until transmit or stop cancels it. Because
// of as_tuple the cancelled wait returns normally, and every frame whose end has passed is then
// delivered.
asio::awaitable<void> simulator::airLoop() {
    while (!stopped_) {
        if (air_.empty())
            airTimer_.expires_at(channelModel::clock::time_point::max());
        else
            airTimer_.expires_at(air_.front().end);
        co_await airTimer_.async_wait(as_tuple(use_awaitable));
        auto now = channelModel::clock::now();
        while (!air_.empty() && air_.front().end <= now) {
            inFlight f = std::move(air_.front());
            air_.pop_front();
            deliver(f);
        }
    }
}

void simulator::deliver(const inFlight& f) {
    // Board numbers start at 1, hence the minus one.
    board& from = *boards_[static_cast<size_t>(f.from - 1)];
    if (from.backlog > 0) --from.backlog;
    // Encoded once and queued for every receiver.
    bytes frame = slipEncode(f.frame.pkt);
    bool delivered = false;
    for (auto& b : boards_) {
        if (!b->plugged || !b->logic.netMode) continue;
        // A broadcast reaches every other plugged board in network mode. A unicast reaches each
        // such board whose address gives the frame's node.
        bool to = f.frame.broadcast ? b->index != f.from : nodeOf(b->addr) == f.frame.node;
        if (!to) continue;
        // Loss is drawn per receiver, so one broadcast can reach some boards and miss others.
        if (opt_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opt_.loss) {
            ++b->logic.c.lost;
            continue;
        }
        ++b->logic.c.received;
        toPC(*b, frame);
        delivered = true;
    }
    // A unicast that reached no board, loss included, counts as dropped on the sender; a broadcast
    // never does.
    if (!delivered && !f.frame.broadcast) ++from.logic.c.dropped;
}

// Matches the board number or the exact ip text, and the first match wins.
simulator::board* simulator::find(std::string_view ref) {
    for (auto& b : boards_)
        if (std::to_string(b->index) == ref || b->logic.cfg.ip == ref) return b.get();
    return nullptr;
}

// ping, loss and quit need no board; every other command names one as its second word.
std::string simulator::command(std::string_view line) {
    auto w = words(line);
    if (w.empty()) return "error empty command";
    const std::string& cmd = w[0];
    if (cmd == "ping") return "ok";
    if (cmd == "loss") {
        char* end = nullptr;
        double v = w.size() == 2 ? std::strtod(w[1].c_str(), &end) : -1;
        // The size test comes first, so end is never read when strtod did not run.
        if (w.size() != 2 || *end != 0 || v < 0 || v > 1) return "error usage: loss SHARE (0 to 1)";
        opt_.loss = v;
        return "ok";
    }
    if (cmd == "quit") {
        // Posted, so the reply is returned before stop runs.
        asio::post(io_, [this] { stop(); });
        return "ok";
    }
    if (w.size() < 2) return "error usage: " + cmd + " BOARD ...";
    board* b = find(w[1]);
    if (!b) return "error no board " + w[1];
    auto& c = b->logic.c;
    if (cmd == "stats") {
        std::string mode = !b->plugged ? "unplugged" : b->logic.netMode ? "network" : "improv";
        return "ok mode=" + mode + " starts=" + std::to_string(c.starts) +
               " leaves=" + std::to_string(c.leaves) +
               " keepalives=" + std::to_string(c.keepalives) + " acks=" + std::to_string(c.acks) +
               " sent=" + std::to_string(c.sent) + " received=" + std::to_string(c.received) +
               " dropped=" + std::to_string(c.dropped) + " busy=" + std::to_string(c.busy) +
               " lost=" + std::to_string(c.lost) + " backlog=" + std::to_string(b->backlog);
    }
    if (cmd == "unplug") {
        unplug(*b);
        return "ok";
    }
    if (cmd == "plug") return plug(*b);
    if (cmd == "set") {
        if (w.size() != 3) return "error usage: set BOARD key=value,...";
        // apply changes nothing on error. On success the address is refreshed and the attempt
        // count restarts, so after counts from the next command, while network mode stays as it
        // is.
        if (auto err = b->logic.cfg.apply(w[2]); !err.empty()) return "error " + err;
        b->addr = b->logic.cfg.address().value_or(ip4{});
        b->logic.reset();
        return "ok";
    }
    // The bytes go to the PC as given, without SLIP framing, and only to a plugged board.
    if (cmd == "inject") {
        if (w.size() != 3) return "error usage: inject BOARD HEX";
        bool ok = false;
        std::string raw = hexDecode(w[2], ok);
        if (!ok) return "error not hexadecimal: " + w[2];
        if (!b->plugged) return "error board " + w[1] + " is unplugged";
        toPC(*b, bytes(raw.begin(), raw.end()));
        return "ok";
    }
    return "error unknown command " + cmd;
}

asio::awaitable<void> simulator::stdinLoop() {
    // A duplicate descriptor, so closing this object leaves the process's standard input open.
    asio::posix::stream_descriptor in(io_, ::dup(STDIN_FILENO));
    asio::streambuf buf(4096);
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', as_tuple(use_awaitable));
        if (ec) break;
        // n includes the newline, which is left out of the line.
        std::string line(asio::buffers_begin(buf.data()),
                         asio::buffers_begin(buf.data()) + static_cast<ptrdiff_t>(n) - 1);
        buf.consume(n);
        printLine(command(line));
    }
    // Whoever drove us through standard input is gone.
    if (!stopped_) stop();
}

// Each connection gets its own session. The loop ends when stop closes the acceptor and the accept
// fails.
asio::awaitable<void> simulator::controlLoop() {
    for (;;) {
        auto [ec, conn] = co_await acceptor_->async_accept(as_tuple(use_awaitable));
        if (ec) co_return;
        asio::co_spawn(io_, controlSession(std::move(conn)), asio::detached);
    }
}

// Answers each line with one reply line. A read or write error, such as the client closing, ends
// only this session.
asio::awaitable<void> simulator::controlSession(asio::local::stream_protocol::socket conn) {
    asio::streambuf buf(4096);
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(conn, buf, '\n', as_tuple(use_awaitable));
        if (ec) co_return;
        std::string line(asio::buffers_begin(buf.data()),
                         asio::buffers_begin(buf.data()) + static_cast<ptrdiff_t>(n) - 1);
        buf.consume(n);
        std::string reply = command(line) + "\n";
        auto [wec, wn] =
            co_await asio::async_write(conn, asio::buffer(reply), as_tuple(use_awaitable));
        (void)wn;
        if (wec) co_return;
    }
}

}  // namespace tallwyn::boardsim
