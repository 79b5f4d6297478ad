// parseGwBeacon on arbitrary packets: a beacon is 40 bytes with the beacon payload from
// a host of 10.73.0.0/16, and the beacon that host would send is recognised too.
#include <cstring>

#include "check.h"
#include "sharing/netshare.h"

using namespace tallwyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    byteView p(data, size);
    auto r = parseGwBeacon(p);
    if (!r.ok) return 0;
    FUZZ_CHECK(size == 40 && ipv4OK(p) && p[9] == 17);
    FUZZ_CHECK(std::memcmp(data + 28, "TALLWYN-GW/1", 12) == 0);
    FUZZ_CHECK(r.src[0] == 10 && r.src[1] == 73);
    FUZZ_CHECK(r.src[2] != 0 && r.src[2] != 255 && r.src[3] != 0 && r.src[3] != 255);
    bytes own = gwBeacon(r.src[0], r.src[1], r.src[2], r.src[3]);
    auto again = parseGwBeacon(own);
    FUZZ_CHECK(again.ok && again.src == r.src);
    FUZZ_CHECK(ipChecksum(byteView(own).first(20)) == 0);
    return 0;
}
