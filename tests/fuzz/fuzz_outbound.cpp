// outboundDropReason and classifyOutbound on arbitrary packets: the reasons come from
// their fixed set, and what passes really is a sendable packet.
#include <string_view>

#include "check.h"
#include "lora/outbound.h"
#include "sharing/netshare.h"

using namespace tallwyn;

// Bit 0 of the first byte decides whether a gateway exists; the remaining bytes are the packet
// checked against both functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ip4 self{10, 73, 1, 1};
    const std::optional<ip4> gw =
        (data[0] & 1) ? std::optional<ip4>(ip4{10, 73, 1, 2}) : std::nullopt;
    byteView p(data + 1, size - 1);

    outboundDrop drop = outboundDropReason(p, self);
    std::string reason = drop.text();
    std::string_view r = reason;
    // The reason text is empty exactly when the packet is not dropped.
    FUZZ_CHECK(static_cast<bool>(drop) == !r.empty());
    FUZZ_CHECK(r.empty() || r == "ipv6" || r == "not ipv4" || r == "outside 10.73.0.0/16" ||
               r == "broadcast" || r == "to self" ||
               r == "too big (" + std::to_string(p.size()) + " > 247 bytes)");
    if (r.empty()) {
        FUZZ_CHECK(ipv4OK(p) && p.size() <= 247);
        FUZZ_CHECK(p[16] == 10 && p[17] == 73);
        FUZZ_CHECK(p[18] != 0 && p[18] != 255 && p[19] != 0 && p[19] != 255);
    }

    auto c = classifyOutbound(p, gw, self);
    switch (c.kind) {
        case outboundLoRa:
            FUZZ_CHECK(r.empty() && !c.drop);
            break;
        case outboundGateway:
            // Gateway delivery needs a gateway, a packet whose only objection was lying outside
            // the network, and a public unicast destination.
            FUZZ_CHECK(gw && drop.reason == dropReason::outsideNetwork && !c.drop);
            FUZZ_CHECK(p.size() <= 247 && isPublicUnicast(p[16], p[17], p[18], p[19]));
            break;
        case outboundDropped:
            FUZZ_CHECK(static_cast<bool>(c.drop));
            // A dropped packet keeps its own reason, unless a gateway exists and it lay outside
            // the network, in which case another reason may apply.
            FUZZ_CHECK(c.drop.reason == drop.reason ||
                       (gw && drop.reason == dropReason::outsideNetwork));
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
