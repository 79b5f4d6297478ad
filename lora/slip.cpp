/*
 * SLIP framing for the board link, plus small packet helpers used by the outbound and pacing code.
 * slipEncode wraps a payload between END bytes with END and ESC escaped; slipDecoder::feed
 * reverses this byte by byte, keeping buf_, esc_ and bad_ across calls so a frame may span several
 * chunks.
 */
#include "lora/slip.h"

#include <algorithm>

namespace tallwyn {

// ---- SLIP ----

bytes slipEncode(byteView payload) {
    bytes out;
    // Room for the payload, one escape per eight bytes and both END bytes; more escapes just grow
    // the vector.
    out.reserve(payload.size() + payload.size() / 8 + 2);
    out.push_back(slipEND);
    for (uint8_t b : payload) {
        if (b == slipEND) {
            out.push_back(slipESC);
            out.push_back(slipESCEND);
        } else if (b == slipESC) {
            out.push_back(slipESC);
            out.push_back(slipESCESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(slipEND);
    return out;
}

// A negative max becomes 0, which lets no frame through.
slipDecoder::slipDecoder(int64_t max) : max_(max < 0 ? 0 : max) {
    buf_.reserve(static_cast<size_t>(max_));
}

slipDecoder newSlipDecoder(int64_t max) {
    return slipDecoder(max);
}

std::vector<bytes> slipDecoder::feed(byteView data) {
    std::vector<bytes> frames;
    for (uint8_t b : data) {
        if (b == slipEND) {
            // A bad escape, a dangling ESC or an overlong frame discards the frame here;
            // back-to-back ENDs yield nothing.
            if (!bad_ && !esc_ && !buf_.empty()) frames.emplace_back(buf_.begin(), buf_.end());
            buf_.clear();
            esc_ = false;
            bad_ = false;
            continue;
        }
        if (bad_) continue;
        if (esc_) {
            esc_ = false;
            if (b == slipESCEND) {
                b = slipEND;
            } else if (b == slipESCESC) {
                b = slipESC;
            } else {
                bad_ = true;
                continue;
            }
        } else if (b == slipESC) {
            esc_ = true;
            continue;
        }
        // The limit counts decoded bytes, so an escaped END counts once.
        if (static_cast<int64_t>(buf_.size()) >= max_) {
            bad_ = true;
            continue;
        }
        buf_.push_back(b);
    }
    return frames;
}

// ---- Frame header and shared helpers ----

bytes sendToFrame(uint16_t node, byteView pkt) {
    bytes out;
    out.reserve(pkt.size() + 4);
    out.push_back(0x00);
    out.push_back(ctlSendTo);
    out.push_back(static_cast<uint8_t>(node >> 8));
    out.push_back(static_cast<uint8_t>(node & 0xFF));
    out.insert(out.end(), pkt.begin(), pkt.end());
    return out;
}

uint16_t nodeOf(const ip4& ip) {
    return static_cast<uint16_t>(ip[2] << 8 | ip[3]);
}

bool ipv4OK(byteView pkt) {
    if (pkt.size() < 20) return false;
    if (pkt[0] >> 4 != 4) return false;
    size_t hl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (hl < 20) return false;
    size_t total = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
    if (total < hl) return false;
    // Bytes beyond the total length fail the check, as does a packet shorter than it.
    return total == pkt.size();
}

std::string ipString(const ip4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

int64_t indexOf(byteView b, byteView sub) {
    auto it = std::search(b.begin(), b.end(), sub.begin(), sub.end());
    // An empty sub matches at 0.
    if (it == b.end() && !sub.empty()) return -1;
    return it - b.begin();
}

}  // namespace tallwyn
