/*
 * Paces frames to the radio board. push classifies each packet with interactive, queues it under
 * mu_ and signals the one-slot channel; run, holding its own shared reference, pops the next fresh
 * frame, writes it, then sleeps for cost of its length. backoff and recover scale that wait
 * through factor_, in thousandths, and the time of the last backoff decides whether run may
 * recover. close empties the queues and wakes pop so run ends.
 */
#include "lora/pacer.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallwyn {

namespace asio = boost::asio;
using namespace std::chrono_literals;

pacer::pacer(asio::any_io_executor ex, int64_t fullMs, int64_t smallMs, writeFn write)
    : ex_(ex), wake_(ex, 1), write_(std::move(write)) {
    // Unusable airtimes replace both values together: 300 and 500 become 400 and 60.
    if (fullMs <= 0 || smallMs <= 0 || smallMs > fullMs) {
        fullMs = defaultFullMs;
        smallMs = defaultSmallMs;
    }
    airFull_ = std::chrono::milliseconds(fullMs);
    airSmall_ = std::chrono::milliseconds(smallMs);
    now = [] { return clock::now(); };
    sleep = [ex](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(ex, d);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
}

std::shared_ptr<pacer> newPacer(asio::any_io_executor ex, int64_t fullMs, int64_t smallMs,
                                pacer::writeFn write) {
    return std::make_shared<pacer>(std::move(ex), fullMs, smallMs, std::move(write));
}

bool interactive(byteView pkt) {
    if (pkt.size() < 20) return true;
    size_t h = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    switch (pkt[9]) {
        case 1:
            return true;
        case 6: {
            if (pkt.size() < h + 20) return true;
            auto tcp = pkt.subspan(h);
            // FIN, SYN or RST: connection control is interactive whatever its size.
            if (tcp[13] & 0x07) return true;
            size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
            // A header that claims more than the packet holds leaves no payload.
            size_t payload = tcp.size() > thl ? tcp.size() - thl : 0;
            // A 140-byte packet with 20-byte IP and TCP headers carries 100 bytes and is bulk.
            return payload <= 64;
        }
        case 17: {
            if (pkt.size() < h + 4) return false;
            auto udp = pkt.subspan(h);
            unsigned src = udp[0] << 8 | udp[1];
            unsigned dst = udp[2] << 8 | udp[3];
            return src == 53 || dst == 53;
        }
        default:
            return false;
    }
}

void pacer::wake() {
    // A full channel already holds a wake-up, which is all pop needs.
    wake_.try_send(boost::system::error_code{});
}

void pacer::push(byteView pkt, bytes frame) {
    pacedPkt e{std::move(frame), static_cast<int64_t>(pkt.size()), now()};
    const bool inter = interactive(pkt);
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // At ten queued frames a bulk arrival is dropped; either way exactly one frame is counted
        // in Dropped.
        if (hi_.size() + lo_.size() >= queueLimit) {
            if (!inter) {
                Dropped.fetch_add(1);
                return;
            }
            // An interactive frame makes room, at the expense of bulk first.
            if (!lo_.empty())
                lo_.pop_front();
            else
                hi_.pop_front();
            Dropped.fetch_add(1);
        }
        (inter ? hi_ : lo_).push_back(std::move(e));
        Queued.store(static_cast<int32_t>(hi_.size() + lo_.size()));
    }
    wake();
}

asio::awaitable<std::optional<pacedPkt>> pacer::pop() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return std::nullopt;
            while (!hi_.empty() || !lo_.empty()) {
                auto& q = hi_.empty() ? lo_ : hi_;
                pacedPkt e = std::move(q.front());
                q.pop_front();
                Queued.store(static_cast<int32_t>(hi_.size() + lo_.size()));
                // A stale frame is counted as dropped and the loop takes the next one, so one call
                // may discard several.
                if (now() - e.at <= maxAge) co_return e;
                Dropped.fetch_add(1);
            }
        }
        // Ends on a push or close; the loop then checks closed_ and the queues again.
        co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> pacer::run() {
    auto self = shared_from_this();  // the loop may outlive the bridge's own reference
    for (;;) {
        auto e = co_await pop();
        if (!e) co_return;
        if (auto st = co_await write_(e->frame); !st) co_return;
        int64_t busyAt = lastBusy_.load();
        // Recovery happens while no busy notice has arrived yet, or once the last is over five
        // seconds old; each frame sent then takes one step.
        if (busyAt == noBusyYet ||
            now().time_since_epoch() - std::chrono::nanoseconds(busyAt) > quietBeforeRecovery)
            recover();
        // The wait follows the write: after an idle spell the first frame leaves at once.
        co_await sleep(cost(e->airLen));
    }
}

std::chrono::nanoseconds pacer::cost(int64_t airLen) const {
    int64_t n = std::max<int64_t>(airLen - 24, 0);
    int64_t full = airFull_.count(), small = airSmall_.count();
    // Interpolates from airSmall_ at 24 bytes to airFull_ at 247. With defaults and airLen 100: n
    // = 76, estimate ≈ 60 + 340 * 76 / 223 ≈ 176 ms, total ≈ 296 ms at factor 1000, 592 ms at
    // 2000.
    int64_t estimate = small + n * (full - small) / 223;
    int64_t total = estimate + small + std::chrono::nanoseconds(margin).count();
    return std::chrono::nanoseconds(total * factor_.load() / 1000);
}

void pacer::backoff() {
    int64_t f = factor_.load();
    // A failed exchange reloads f and retries; 1000 grows to 1500, 2250, 3375, then caps at 4000.
    while (!factor_.compare_exchange_weak(f, std::min<int64_t>(f * 3 / 2, factorMax))) {
    }
    lastBusy_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
}

void pacer::recover() {
    int64_t f = factor_.load();
    // Each step keeps 95 percent, never below 1000: 4000 becomes 3800, and 1050 would give 997,
    // raised to 1000.
    while (!factor_.compare_exchange_weak(f, std::max<int64_t>(f * 95 / 100, factorMin))) {
    }
}

void pacer::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        hi_.clear();
        lo_.clear();
        Queued.store(0);
    }
    // Lets a pop waiting on the channel see closed_ and return nullopt.
    wake();
}

}  // namespace tallwyn
