#include "sharing/netproxy_hold.h"

#include <algorithm>

namespace tallwyn {

void radioBudget::leave(heldSocket* h) {
    withdraw(h);
    std::erase(members_, h);
}

void radioBudget::withdraw(heldSocket* h) {
    std::erase(waiting_, h);
}

void radioBudget::ask(heldSocket* h) {
    h->granted_ = 0;
    if (std::find(waiting_.begin(), waiting_.end(), h) == waiting_.end()) waiting_.push_back(h);
    serve();
}

void radioBudget::serve() {
    if (waiting_.empty()) return;
    // Bytes the peers' windows keep in a socket do not reach the radio: a peer that stops
    // reading must not hold the others up.
    uint64_t total = 0;
    for (auto* m : members_) {
        m->queued_ = queued_(m->sock_, m->written_);
        if (!m->queued_) continue;
        m->queued_->unacked += m->pending_;
        total += m->queued_->unacked - std::min(m->queued_->blocked, m->queued_->unacked);
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        heldSocket* h = *it;
        std::size_t n = h->want_;
        if (auto& q = h->queued_) {
            const uint64_t segment = q->segment ? q->segment : heldSocket::defaultSegment;
            const uint64_t own = heldSocket::holdSegments * segment;
            const uint64_t shared = uint64_t{budgetSegments} * segment;
            const uint64_t free =
                std::min({own > q->unacked ? own - q->unacked : 0,
                          shared > total ? shared - total : 0, uint64_t{turnSegments} * segment});
            // Whole segments only, so that none leaves short and costs a frame of its own.
            if (n > free) n = static_cast<std::size_t>(free / segment * segment);
            q->unacked += n;
            total += n;
        }  // else the system cannot tell: written as it comes
        if (n == 0) {
            ++it;
            continue;
        }
        it = waiting_.erase(it);
        h->granted_ = n;
        h->pending_ = n;
        h->timer_.cancel();
    }
    if (waiting_.empty() || polling_) return;
    polling_ = true;
    timer_.expires_after(pollInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->polling_ = false;
        if (!ec) self->serve();
    });
}

}  // namespace tallwyn
