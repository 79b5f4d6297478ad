// outboundDropReason and classifyOutbound on arbitrary packets: the reasons come from
// their fixed set, and what passes really is a sendable packet.
#include <string_view>

#include "check.h"
#include "lora/netcore.h"
#include "sharing/netshare.h"

using namespace tallwyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ip4 self{10, 73, 1, 1};
    const std::optional<ip4> gw =
        (data[0] & 1) ? std::optional<ip4>(ip4{10, 73, 1, 2}) : std::nullopt;
    byteView p(data + 1, size - 1);

    std::string reason = outboundDropReason(p, self);
    std::string_view r = reason;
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
            FUZZ_CHECK(r.empty() && c.reason.empty());
            break;
        case outboundGateway:
            FUZZ_CHECK(gw && r == "outside 10.73.0.0/16" && c.reason.empty());
            FUZZ_CHECK(p.size() <= 247 && isPublicUnicast(p[16], p[17], p[18], p[19]));
            break;
        case outboundDrop:
            FUZZ_CHECK(!c.reason.empty());
            FUZZ_CHECK(c.reason == reason || (gw && r == "outside 10.73.0.0/16"));
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
