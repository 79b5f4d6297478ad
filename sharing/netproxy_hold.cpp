#include "sharing/netproxy_hold.h"

#include "platform/tcpqueue.h"

namespace tallwyn {

std::size_t heldSocket::room(std::size_t want) {
    if (!hold_) return want;
    auto q = platform::tcpQueued(sock_, written_);
    if (!q) return want;  // the system cannot tell: written as it comes
    const uint64_t segment = q->segment ? q->segment : defaultSegment;
    const uint64_t limit = holdSegments * segment;
    if (q->unacked >= limit) return 0;
    const uint64_t free = limit - q->unacked;
    if (want <= free) return want;
    // Whole segments only, so that none leaves short and costs a frame of its own.
    return static_cast<std::size_t>(free / segment * segment);
}

}  // namespace tallwyn
