/*
 * Works out what the gateway proxy should do with a peer's request head, using only strings and
 * the method. splitHostPort breaks a dial address into host and port, or explains why it cannot.
 * classifyProxyRequest sorts a request into tunnel, forward or refused. For forward it derives the
 * host:port to dial, the Host text and the origin-form path. stripProxyHeaders removes the headers
 * addressed to this proxy before the head goes on.
 */
#include "sharing/netproxy_request.h"

#include <algorithm>

namespace tallwyn {

namespace http = boost::beast::http;

namespace {

// True for an empty string, which is how an empty port passes the check in classifyProxyRequest.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII-only lowering that ignores the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The scheme of an absolute URL in lower case, or empty when the text has none.
std::string_view schemeOf(std::string_view url, std::string& buf) {
    // The scheme ends at the first colon, so a leading colon or no colon means there is no scheme;
    // the result views buf, which must outlive it.
    size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return {};
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter; later ones may also be digits, '+', '-' or '.', so
        // "1http:" has no scheme and "HTTP:" gives "http".
        if (!letter && !(i > 0 && other)) return {};
    }
    buf.clear();
    for (size_t i = 0; i < colon; ++i) buf.push_back(lower(url[i]));
    return buf;
}

}  // namespace

// Two forms: a bracketed literal, whose brackets are dropped from host, and a plain host split at
// its one colon; a trailing colon yields an empty port rather than an error, e.g. "[::1]:" gives
// host "::1", port "".
std::optional<hostPort> splitHostPort(std::string_view address, std::string* why) {
    auto bad = [&](const char* what) -> std::optional<hostPort> {
        if (why) *why = "address " + std::string(address) + ": " + what;
        return std::nullopt;
    };
    // "[::1]:80" gives host "::1" and port "80"; text after ']' must start with ':'.
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        if (close + 1 == address.size()) return bad("missing port in address");
        if (address[close + 1] != ':') return bad("missing port in address");
        std::string_view port = address.substr(close + 2);
        if (port.find_first_of("[]:") != std::string_view::npos)
            return bad("too many colons in address");
        return hostPort{std::string(address.substr(1, close - 1)), std::string(port)};
    }
    // The last colon splits, so "a:b:80" leaves host "a:b" and is refused for its extra colon;
    // ":80" gives an empty host.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos ||
        address.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
        return bad("unexpected '[' or ']' in address");
    return hostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// CONNECT takes the target verbatim as the Host text; ":443" is appended only when it holds no
// colon at all, so "example.org" dials "example.org:443".
proxyRequest classifyProxyRequest(http::verb method, std::string_view target) {
    proxyRequest out;
    if (method == http::verb::connect) {
        out.kind = proxyRequestKind::tunnel;
        out.hostText = std::string(target);
        out.target = out.hostText;
        if (out.target.find(':') == std::string::npos) out.target += ":443";
        return out;
    }
    std::string buf;
    // Matching is case-insensitive, and the scheme is then exactly four characters, so skipping
    // five skips "http:" whatever its case.
    if (schemeOf(target, buf) != "http") return out;
    std::string_view rest = target.substr(5);  // after "http:"
    if (!rest.starts_with("//")) return out;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    // The host, and an optional port after it: digits only, an empty one means the default.
    std::string_view host = authority, port;
    // A bracketed host keeps its brackets, so the dial target reads "[::1]:80".
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return out;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return out;
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // An unbracketed host splits at its last colon; a second colon is refused below.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!allDigits(port)) return out;
    // Brackets belong around a whole IPv6 literal, and only such a literal holds colons.
    if (!host.starts_with('[') && host.find_first_of("[]:") != std::string_view::npos) return out;
    // Inside the brackets no further bracket may appear.
    if (host.starts_with('[') &&
        host.substr(1, host.size() - 2).find_first_of("[]") != std::string_view::npos)
        return out;
    std::string_view bare = host;
    if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
    if (bare.empty()) return out;
    for (char c : host) {
        // Control characters, blanks and characters outside ASCII make no host name.
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f) return out;
    }
    out.kind = proxyRequestKind::forward;
    out.hostText = std::string(authority);
    out.target = std::string(host) + ":" + (port.empty() ? "80" : std::string(port));
    // A query-only path gains a leading slash ("?q=1" becomes "/?q=1"), and no path becomes "/".
    if (path.empty())
        out.path = "/";
    else if (path.front() == '?')
        out.path = "/" + std::string(path);
    else
        out.path = std::string(path);
    return out;
}

// Both Proxy-Connection and Proxy-Authorization go, whatever their case in the head.
void stripProxyHeaders(http::fields& f) {
    f.erase("Proxy-Connection");
    f.erase(http::field::proxy_authorization);
}

}  // namespace tallwyn
