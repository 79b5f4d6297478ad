// clampMSS on arbitrary packets: the length never changes, a packet it leaves alone is
// byte for byte the same, a change touches only the MSS value and the TCP checksum, and
// a valid TCP checksum stays valid.
#include "check.h"
#include "lora/outbound.h"
#include "tests/lora/packets.h"

using namespace tallwyn;

namespace {

// True when the TCP checksum verifies over the pseudo-header and the segment.
bool tcpChecksumOK(const bytes& pkt) {
    return testpkt::l4Verify(pkt) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t mss = static_cast<uint16_t>(data[0] << 8 | data[1]);
    bytes pkt(data + 2, data + size);
    const bytes before = pkt;
    const bool plausible = ipv4OK(pkt) && pkt[9] == 6 && pkt.size() >= (pkt[0] & 0x0F) * 4u + 20;
    const bool validBefore = plausible && tcpChecksumOK(pkt);

    bool changed = clampMSS(pkt, mss);
    FUZZ_CHECK(pkt.size() == before.size());
    if (!changed) {
        FUZZ_CHECK(pkt == before);
        return 0;
    }
    FUZZ_CHECK(plausible);
    size_t tcp = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    std::vector<size_t> diffs;
    for (size_t i = 0; i < pkt.size(); ++i)
        if (pkt[i] != before[i] && i != tcp + 16 && i != tcp + 17) diffs.push_back(i);
    FUZZ_CHECK(!diffs.empty() && diffs.size() <= 2);
    // The changed bytes are the value of an MSS option (kind 2, length 4) in the TCP
    // header, larger than mss before and mss now.
    auto isValueAt = [&](size_t k) {
        if (k < tcp + 22 || k + 1 >= pkt.size()) return false;
        for (size_t d : diffs)
            if (d != k && d != k + 1) return false;
        return before[k - 2] == 2 && before[k - 1] == 4 && pkt[k] == (mss >> 8) &&
               pkt[k + 1] == (mss & 0xFF) && (before[k] << 8 | before[k + 1]) > mss;
    };
    FUZZ_CHECK(isValueAt(diffs[0]) || isValueAt(diffs[0] - 1));
    if (validBefore) FUZZ_CHECK(tcpChecksumOK(pkt));
    return 0;
}
