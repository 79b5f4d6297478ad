/*
 * Decides whether a browser origin may use the helper. parseURL splits the text into scheme,
 * userinfo flag, host and hostname with its own character checks. originAllowed accepts http or
 * https origins without userinfo when the origin or hostname is in the extra list, or the hostname
 * is localhost, ends in .local, or is a private, loopback or link-local IP literal. hostOf reuses
 * the parser to return host and port.
 */
#include "pageserver/origin.h"

#include <boost/asio/ip/address.hpp>

#include "common/text.h"

namespace tallwyn {

namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool validHostChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;  // international names
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%':
            return true;
        default:
            return false;
    }
}

// Characters a URL's userinfo may hold unescaped (RFC 3986), plus ':' and '%'.
bool validUserinfoChar(char c) {
    if (c == ':' || c == '%') return true;
    if (c == '[' || c == ']') return false;
    return static_cast<unsigned char>(c) < 0x80 && validHostChar(c);
}

}  // namespace

std::optional<parsedURL> parseURL(std::string_view text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
    }
    parsedURL u;
    std::string_view rest = text;
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        bool ok = true;
        for (size_t i = 0; i < colon; ++i) ok = ok && isSchemeChar(rest[i], i == 0);
        // A colon preceded by characters that cannot form a scheme is not a separator, so parsing
        // goes on from the start with an empty scheme.
        if (ok) {
            u.scheme = toLower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    } else if (colon == 0) {
        return std::nullopt;  // "missing protocol scheme"
    }
    // Without "//" there is no authority, so "mailto:x" returns scheme "mailto" with an empty host
    // and hostname.
    if (!rest.starts_with("//")) return u;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        for (char c : authority.substr(0, at))
            if (!validUserinfoChar(c)) return std::nullopt;
        u.hasUserinfo = true;
        authority.remove_prefix(at + 1);
    }
    u.hasAuthority = true;
    u.host = std::string(authority);
    std::string_view port;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:47321" the hostname is "::1" and the port is "47321", while host keeps the
        // brackets and the port.
        u.hostname = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // The last colon splits off the port, so "a:b:c" leaves hostname "a:b", which then fails
        // the host character check.
        size_t pc = authority.rfind(':');
        std::string_view name = authority.substr(0, pc);
        if (pc != std::string_view::npos) port = authority.substr(pc + 1);
        for (char c : name)
            if (!validHostChar(c)) return std::nullopt;
        u.hostname = std::string(name);
    }
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    return u;
}

bool isLocalIPLiteral(std::string_view host) {
    if (host.find('%') != std::string_view::npos)
        return false;  // zoned addresses are not literals here
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               b[0] == 127 || (b[0] == 169 && b[1] == 254);
    }
    auto b = addr.to_v6().to_bytes();
    // Covers unique-local fc00::/7, loopback ::1 and link-local fe80::/10.
    return (b[0] & 0xFE) == 0xFC || addr.to_v6().is_loopback() ||
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& extra) {
    if (origin.empty()) return false;
    auto u = parseURL(origin);
    if (!u) return false;
    if (u->scheme != "http" && u->scheme != "https") return false;
    // Browsers never send credentials in an origin; one that has them was forged to
    // make a public host look like an allowed one.
    if (u->hasUserinfo) return false;
    std::string host = toLower(u->hostname);
    // An extra entry matches either the whole origin text or its hostname, ignoring letter case in
    // both.
    for (const auto& e : extra)
        if (equalFold(e, origin) || equalFold(e, host)) return true;
    if (host == "localhost") return true;
    if (endsWith(host, ".local")) return true;
    return isLocalIPLiteral(host);
}

std::string hostOf(std::string_view origin) {
    auto u = parseURL(origin);
    // The input comes back unchanged when it does not parse or has no authority. For example,
    // "localhost:8080" reads "localhost" as a scheme and is returned as is.
    if (!u || u->host.empty()) return std::string(origin);
    return u->host;
}

}  // namespace tallwyn
