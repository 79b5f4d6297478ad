/*
 * Frames outgoing WebSocket messages and writes them by two paths that never overlap. writeNow
 * tries a non-blocking write_some right after each push. run, the writer coroutine, sleeps on
 * writerWake_ and sends the remainder with an async write. asyncWrite_ keeps writeNow out while
 * that write is in flight. Producers sleep on roomWake_ while messages_ is at capacity, and
 * advance wakes them as finished frames leave. One watchdog, armed when bytes are left over, fails
 * the connection once the front frame has been in progress longer than writeLimit_.
 */
#include "pageserver/pageout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tallwyn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr uint8_t opText = 0x1, opBinary = 0x2;
}  // namespace

pageOut::pageOut(socket& sock, std::chrono::milliseconds writeLimit, std::function<void()> onFail)
    : sock_(sock),
      writeLimit_(writeLimit),
      onFail_(std::move(onFail)),
      watchdog_(sock.get_executor()),
      writerWake_(sock.get_executor()),
      roomWake_(sock.get_executor()) {
    // Expiring at the latest time point, these timers complete only when cancelled, which is how
    // they serve as wake signals.
    writerWake_.expires_at(asio::steady_timer::time_point::max());
    roomWake_.expires_at(asio::steady_timer::time_point::max());
    bufs_.reserve(2 * batchLimit);
    // Writes are tried at once and must never block the network thread.
    error_code ignored;
    sock_.non_blocking(true, ignored);
}

void pageOut::wake(asio::steady_timer& t, int waiting) {
    // cancel only completes waits already pending, so it matters only when someone is waiting.
    if (waiting > 0) t.cancel();
}

asio::awaitable<void> pageOut::waitOn(asio::steady_timer& t, int& waiting) {
    ++waiting;
    co_await t.async_wait(tuple);
    --waiting;
}

asio::awaitable<void> pageOut::send(bool binary, std::string data) {
    co_await sendFrame(binary ? opBinary : opText, std::move(data));
}

asio::awaitable<void> pageOut::sendFrame(uint8_t opcode, std::string payload) {
    while (!closed_ && messages_ >= capacity) co_await waitOn(roomWake_, roomWaiting_);
    if (closed_) co_return;
    push(opcode, std::move(payload));
    writeNow();
}

asio::awaitable<void> pageOut::sendBinaries(std::vector<std::string>& msgs) {
    size_t i = 0;
    while (i < msgs.size() && !closed_) {
        while (!closed_ && messages_ >= capacity) co_await waitOn(roomWake_, roomWaiting_);
        if (closed_) break;
        // Fills whatever room there is, then writes, so a long batch goes out in pieces instead of
        // waiting for space for all of it.
        for (; i < msgs.size() && messages_ < capacity; ++i) push(opBinary, std::move(msgs[i]));
        writeNow();
    }
    msgs.clear();
}

void pageOut::push(uint8_t opcode, std::string data) {
    frame f;
    // A server's frames are unmasked and, here, never fragmented.
    f.head[0] = static_cast<unsigned char>(0x80 | opcode);
    uint64_t n = data.size();
    // Example: a 100-byte binary message gets head 0x82 0x64 (2 bytes); 300 bytes gets 126, 0x01,
    // 0x2C (4 bytes); 70000 bytes gets 127 and eight big-endian length bytes (10 bytes).
    if (n < 126) {
        f.head[1] = static_cast<unsigned char>(n);
        f.headLen = 2;
    } else if (n <= 0xFFFF) {
        f.head[1] = 126;
        f.head[2] = static_cast<unsigned char>(n >> 8);
        f.head[3] = static_cast<unsigned char>(n);
        f.headLen = 4;
    } else {
        f.head[1] = 127;
        for (int i = 0; i < 8; ++i) f.head[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
        f.headLen = 10;
    }
    f.body = std::move(data);
    if (q_.empty()) headSince_ = clock::now();
    q_.push_back(std::move(f));
    ++messages_;
}

void pageOut::gather(std::vector<asio::const_buffer>& bufs) const {
    bufs.clear();
    size_t taken = 0;
    for (const auto& f : q_) {
        if (taken == batchLimit) break;
        ++taken;
        size_t off = f.sent;
        if (off < f.headLen) {
            bufs.emplace_back(f.head.data() + off, f.headLen - off);
            off = f.headLen;
        }
        // sent counts head and body together: with headLen 4 and sent 10, the head is done and the
        // body resumes at offset 6.
        size_t bodyOff = off - f.headLen;
        if (bodyOff < f.body.size())
            bufs.emplace_back(f.body.data() + bodyOff, f.body.size() - bodyOff);
    }
}

void pageOut::advance(size_t n) {
    bool freed = false;
    while (n > 0 && !q_.empty()) {
        frame& f = q_.front();
        size_t left = f.size() - f.sent;
        if (n < left) {
            f.sent += n;
            break;
        }
        n -= left;
        if (f.headLen > 0) --messages_;
        q_.pop_front();
        // The next frame is now the front, so its time for the watchdog counts from here.
        headSince_ = clock::now();
        freed = true;
    }
    if (freed) wake(roomWake_, roomWaiting_);
}

void pageOut::writeNow() {
    if (asyncWrite_ || closed_) return;
    while (!q_.empty()) {
        gather(bufs_);
        error_code ec;
        size_t n = sock_.write_some(bufs_, ec);
        // The socket is full: stop and leave the rest to the writer.
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            fail();
            return;
        }
        advance(n);
    }
    if (q_.empty()) return;
    // The deadline counts from when the front frame became the front, not from now.
    if (!watchdogArmed_) armWatchdog(headSince_ + writeLimit_);
    wake(writerWake_, writerWaiting_);
}

asio::awaitable<void> pageOut::run() {
    while (!closed_) {
        if (q_.empty()) {
            co_await waitOn(writerWake_, writerWaiting_);
            continue;
        }
        asyncWrite_ = true;
        gather(bufs_);
        auto [ec, n] = co_await sock_.async_write_some(bufs_, tuple);
        asyncWrite_ = false;
        // close left the queue in place because this write pointed into it; the writer clears it
        // now.
        if (closed_) {
            q_.clear();
            co_return;
        }
        if (ec) {
            fail();
            co_return;
        }
        advance(n);
        writeNow();
        // Whatever the socket did not take is written here, by the next round.
    }
}

asio::awaitable<void> pageOut::drained() {
    while (!closed_ && !q_.empty()) co_await waitOn(roomWake_, roomWaiting_);
}

void pageOut::fail() {
    if (closed_) return;
    close();
    if (onFail_) onFail_();
}

void pageOut::close() {
    if (closed_) return;
    closed_ = true;
    // A write in flight still points into the queue; the writer lets go of it.
    if (!asyncWrite_) q_.clear();
    messages_ = 0;
    watchdog_.cancel();
    writerWake_.cancel();
    roomWake_.cancel();
}

// One timer watches every write instead of one per message: when it fires, it either
// ends the connection (the message being written has taken longer than the limit) or
// re-arms for the message now being written.
void pageOut::armWatchdog(clock::time_point at) {
    watchdogArmed_ = true;
    watchdog_.expires_at(at);
    // alive_ belongs to this object, so after destruction the weak_ptr has expired and the handler
    // returns without touching members.
    watchdog_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](error_code e) {
        if (alive.expired()) return;
        watchdogArmed_ = false;
        // When the timer is cancelled or nothing is left, it stays disarmed until writeNow arms it
        // again.
        if (e || closed_ || q_.empty()) return;
        auto due = headSince_ + writeLimit_;
        if (clock::now() >= due)
            fail();
        else
            armWatchdog(due);
    });
}

}  // namespace tallwyn
