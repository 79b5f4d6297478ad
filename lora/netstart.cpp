/*
 * Turns the payload of a network-start RPC result into a netStartInfo, or into a netStartError
 * whose text is shown to the user. parseNetStart splits the payload into length-prefixed strings,
 * reads the first as a dotted address with readUint and the fourth and fifth as airtimes with
 * leadingInt, and checks the protocol version last. The result is built in a local value and moved
 * into the caller's info only once every check has passed.
 */
#include "lora/netstart.h"

#include <climits>
#include <vector>

#include "common/text.h"
#include "lora/improv.h"

namespace tallwyn {

namespace {

// Reads an unsigned decimal number at s[i]; false when there is no digit there. Values
// that overflow are capped, which every caller treats as out of range.
bool readUint(const std::string& s, size_t& i, int64_t& v) {
    size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v < 1'000'000'000'000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    return i > start;
}

// The decimal integer at the start of s (an optional sign, then digits); 0 when s does
// not start with one or the value does not fit.
int64_t leadingInt(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    // The sign is consumed before the digits, so "-5" yields -5 and a bare "-" yields 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Stops before v * 10 + 9 could pass INT64_MAX, and reports such a value as 0 rather than
        // a clipped number.
        if (v > (INT64_MAX - 9) / 10) return 0;
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == start) return 0;
    return neg ? -v : v;
}

}  // namespace

std::string netStartError::text() const {
    switch (fault) {
        case netStartFault::none:
            return {};
        case netStartFault::notResult:
            return "not a network-start result";
        case netStartFault::truncated:
            return "truncated result";
        case netStartFault::shortResult:
            return "short result";
        case netStartFault::badAddress:
            return "unexpected address " + quote(detail);
        case netStartFault::badProto:
            return "board speaks network protocol " + quote(detail) +
                   ", this Tallwyn Link speaks 1-2: update one of them";
    }
    // Reached only for a fault value outside the listed enumerators.
    return {};
}

netStartError parseNetStart(byteView data, netStartInfo& info) {
    // The byte after the command code is not read; strings start at offset 2.
    if (data.size() < 2 || data[0] != cmdNetStart) return {netStartFault::notResult, {}};
    std::vector<std::string> strs;
    for (size_t off = 2; off < data.size();) {
        size_t l = data[off++];
        // Comparing with the bytes left rather than adding off + l cannot overflow; a length byte
        // of 5 with 3 bytes remaining fails here.
        if (l > data.size() - off) return {netStartFault::truncated, {}};
        strs.emplace_back(data.begin() + static_cast<ptrdiff_t>(off),
                          data.begin() + static_cast<ptrdiff_t>(off + l));
        off += l;
    }
    if (strs.size() < 3) return {netStartFault::shortResult, {}};

    const std::string& addr = strs[0];
    int64_t n[4];
    size_t i = 0;
    bool read = true;
    for (int k = 0; k < 4 && read; ++k) {
        if (k > 0) {
            if (i >= addr.size() || addr[i] != '.') {
                read = false;
                break;
            }
            ++i;
        }
        read = readUint(addr, i, n[k]);
    }
    if (!read || n[0] != 10 || n[1] != 73 || n[2] < 1 || n[2] > 254 || n[3] < 1 || n[3] > 254)
        return {netStartFault::badAddress, addr};

    netStartInfo out;
    out.IP = {10, 73, static_cast<uint8_t>(n[2]), static_cast<uint8_t>(n[3])};
    out.Node = strs[1];
    out.Proto = strs[2];
    // With three or four strings the airtimes stay 0.
    if (strs.size() >= 5) {
        out.AirFullMs = leadingInt(strs[3]);
        out.AirSmallMs = leadingInt(strs[4]);
    }
    if (out.Proto != "1" && out.Proto != "2") return {netStartFault::badProto, out.Proto};
    info = std::move(out);
    return {};
}

}  // namespace tallwyn
