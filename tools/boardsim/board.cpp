/*
 * Turns a board's settings text into checked settings and answers the byte stream from the PC.
 * fromPC splits the stream into SLIP frames and Improv messages. onImprov answers the
 * network-start command and switches the board into network mode. onFrame, in network mode only,
 * turns control and packet frames into replies for the PC or frames for the air. The netMode flag
 * links the two paths: a leave frame clears it and an answered command sets it.
 */
#include "tools/boardsim/board.h"

#include <charconv>

namespace tallwyn::boardsim {

namespace {

// True only when the whole of s is a decimal integer, so "12x" and an empty string both fail.
bool parseInt(std::string_view s, int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc{} && p == s.data() + s.size();
}

// Reads only the leading number and ignores what follows, so "400ms" gives 400. A text that does
// not start with a number, an empty one included, gives fallback.
int64_t leadingMs(const std::string& s, int64_t fallback) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p == s.data()) return fallback;
    return v;
}

}  // namespace

std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash as the last character has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out.push_back(s[i]);
            continue;
        }
        // Any escaped character not handled below, a second backslash included, is kept without
        // its backslash, so a backslash before q gives q.
        char c = s[++i];
        if (c == 'n')
            out.push_back('\n');
        else if (c == 'r')
            out.push_back('\r');
        else if (c == 't')
            out.push_back('\t');
        else if (c == 'x' && i + 2 < s.size()) {
            // The two characters after the x are parsed as hexadecimal, so x41 gives 'A'. With
            // fewer than two characters left, the x falls to the last branch and is kept alone.
            int v = 0;
            std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            out.push_back(static_cast<char>(v));
            i += 2;
        } else
            out.push_back(c);
    }
    return out;
}

// Edits a copy and assigns it only after every item and the final address check have passed, so a
// failed call leaves the settings untouched. Items are taken left to right, a repeated key keeps
// its last value, and empty items, such as the one between two adjacent commas, are skipped.
std::string boardSettings::apply(std::string_view text) {
    boardSettings next = *this;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key(item.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
        int64_t n = 0;
        // An item without = that contains a dot is a bare address. One without a dot becomes a key
        // with an empty value, so "name" clears the name while "ack" fails.
        if (eq == std::string_view::npos && key.find('.') != std::string::npos) {
            next.ip = key;
        } else if (key == "ip") {
            next.ip = value;
        } else if (key == "name") {
            next.name = unescape(value);
        } else if (key == "proto") {
            next.proto = unescape(value);
        } else if (key == "full") {
            next.full = unescape(value);
        } else if (key == "small") {
            next.small = unescape(value);
        } else if (key == "answer") {
            if (value == "yes")
                next.answer = answerMode::answer;
            else if (value == "refuse")
                next.answer = answerMode::refuse;
            else if (value == "mute")
                next.answer = answerMode::mute;
            else
                return "answer must be yes, refuse or mute";
        } else if (key == "code") {
            if (!parseInt(value, n) || n < 0 || n > 255) return "code must be 0 to 255";
            next.refuseCode = static_cast<uint8_t>(n);
        } else if (key == "boot") {
            next.boot = unescape(value);
        } else if (key == "after") {
            if (!parseInt(value, n) || n < 1 || n > 1000) return "after must be 1 to 1000";
            next.after = static_cast<int>(n);
        } else if (key == "ack") {
            if (value != "yes" && value != "no") return "ack must be yes or no";
            next.ack = value == "yes";
        } else {
            return "unknown board setting " + key;
        }
    }
    // Checked after all items, so an ip= anywhere in the list counts, and a bad address rejects
    // the whole text.
    if (!next.address()) return "ip must be an address a.b.c.d";
    *this = std::move(next);
    return {};
}

std::optional<ip4> boardSettings::address() const {
    ip4 a{};
    std::string_view s = ip;
    for (int k = 0; k < 4; ++k) {
        int v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc{} || v < 0 || v > 255) return std::nullopt;
        a[k] = static_cast<uint8_t>(v);
        s.remove_prefix(static_cast<size_t>(p - s.data()));
        if (k < 3) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return a;
}

std::string boardSettings::nodeName() const {
    if (!name.empty()) return name;
    auto a = address().value_or(ip4{});
    return "sim-" + std::to_string(a[2]) + "-" + std::to_string(a[3]);
}

int64_t boardSettings::fullMs() const {
    return leadingMs(full, 400);
}
int64_t boardSettings::smallMs() const {
    return leadingMs(small, 60);
}

boardLogic::actions boardLogic::fromPC(byteView data) {
    actions out;
    // SLIP frames first: the handshake's leave frame always precedes its command.
    for (const auto& f : decoder_.feed(data)) onFrame(f, out);
    // The scanner is given the data once, then asked with no argument for each further message it
    // already holds, until it has none.
    for (auto m = scanner_.feed(data); m; m = scanner_.feed()) onImprov(*m, out);
    return out;
}

void boardLogic::onImprov(const improvMsg& m, actions& out) {
    // Only an RPC command whose first data byte is network-start counts; every other Improv
    // message is ignored.
    if (m.type != improvRPCCommand || m.data.empty() || m.data[0] != cmdNetStart) return;
    ++c.starts;
    ++attempts_;
    // Every such command is counted. A mute board never answers, and an answering one waits until
    // attempts_ reaches after, so after=3 leaves the first two commands unanswered.
    if (cfg.answer == boardSettings::answerMode::mute || attempts_ < cfg.after) return;
    // bootSent_ lives in boardLogic, so a board rebuilt on plug-in sends its boot text again.
    if (!bootSent_ && !cfg.boot.empty()) {
        out.toPC.insert(out.toPC.end(), cfg.boot.begin(), cfg.boot.end());
        bootSent_ = true;
    }
    if (cfg.answer == boardSettings::answerMode::refuse) {
        bytes p = improvPacket(improvErrorState, bytes{cfg.refuseCode});
        out.toPC.insert(out.toPC.end(), p.begin(), p.end());
        return;
    }
    // The answer is the command byte and a length byte filled in below, then length-prefixed
    // strings: address, node name, protocol and, when either airtime is set, both airtimes.
    bytes d = {cmdNetStart, 0};
    std::vector<std::string> strs = {cfg.ip, cfg.nodeName(), cfg.proto};
    if (!cfg.full.empty() || !cfg.small.empty()) {
        strs.push_back(cfg.full);
        strs.push_back(cfg.small);
    }
    for (const auto& s : strs) {
        size_t len = std::min<size_t>(s.size(), 255);
        // The data is kept to 255 bytes in all. The first string that would pass that limit ends
        // the list, so every string after it is left out too.
        if (d.size() + 1 + len > 255) break;
        d.push_back(static_cast<uint8_t>(len));
        d.insert(d.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(len));
    }
    d[1] = static_cast<uint8_t>(d.size() - 2);
    bytes p = improvPacket(improvRPCResult, d);
    out.toPC.insert(out.toPC.end(), p.begin(), p.end());
    // Only an answered command enters network mode; a refusal leaves the mode as it was.
    netMode = true;
}

void boardLogic::onFrame(const bytes& f, actions& out) {
    // The leave frame is honoured in either mode.
    if (f.size() == 2 && f[0] == 0 && f[1] == ctlLeave[1]) {
        ++c.leaves;
        netMode = false;
        return;
    }
    if (!netMode) return;  // outside network mode the line carries only Improv
    // A network-start command sent in network mode lands in the SLIP decoder as well; the
    // Improv scanner answers it, so it is not a damaged frame.
    static constexpr uint8_t improvMagic[] = {'I', 'M', 'P', 'R', 'O', 'V'};
    if (indexOf(f, improvMagic) >= 0) return;
    // A keepalive is counted even when ack is off and no answer goes out.
    if (f.size() == 2 && f[0] == 0 && f[1] == ctlKeepalive[1]) {
        ++c.keepalives;
        if (cfg.ack) {
            bytes a = slipEncode(ctlAck);
            out.toPC.insert(out.toPC.end(), a.begin(), a.end());
            ++c.acks;
        }
        return;
    }
    // A send-to frame carries a two-byte node, high byte first, then the packet. One with no
    // packet bytes falls through and is dropped at the end.
    if (f.size() > 4 && f[0] == 0 && f[1] == ctlSendTo) {
        if (f.size() - 4 > maxRadioPacket) {
            ++c.dropped;  // does not fit one radio frame
            return;
        }
        radioFrame r;
        r.node = static_cast<uint16_t>(f[2] << 8 | f[3]);
        r.pkt.assign(f.begin() + 4, f.end());
        out.transmit.push_back(std::move(r));
        return;
    }
    if (f.size() >= 20 && f[0] >> 4 == 4) {
        if (f.size() > maxRadioPacket) {
            ++c.dropped;
            return;
        }
        radioFrame r;
        r.broadcast = f[16] == 10 && f[17] == 73 && f[18] == 255 && f[19] == 255;
        if (!r.broadcast && (f[16] != 10 || f[17] != 73)) {
            ++c.dropped;  // the radio network has no route outside itself
            return;
        }
        r.node = static_cast<uint16_t>(f[18] << 8 | f[19]);
        r.pkt = f;
        out.transmit.push_back(std::move(r));
        return;
    }
    // Anything else that arrives in network mode counts as dropped.
    ++c.dropped;
}

}  // namespace tallwyn::boardsim
