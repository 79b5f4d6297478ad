/*
 * Keeps the current user's GNOME proxy setting in the shared savedProxy record by running
 * gsettings through the injected runner. readValues lists the whole org.gnome.system.proxy tree
 * and parses the GVariant text it prints; read packs those values into a record, escaping the
 * fields; apply unpacks a record and writes each key back. point writes the gateway's host and
 * port into both the HTTP and HTTPS schemas. The escape and GVariant helpers here are each other's
 * inverses, so a record read, saved and applied gives gsettings back the text it started from.
 */
#include "sharing/sysproxy_gnome.h"

#include <charconv>
#include <map>

#include "common/text.h"
#include "sharing/netproxy_request.h"

namespace tallwyn {

namespace {

const std::string schemaProxy = "org.gnome.system.proxy";
const std::string schemaHttp = "org.gnome.system.proxy.http";
const std::string schemaHttps = "org.gnome.system.proxy.https";
// The same hosts as the Windows bypass list: loopback, and the LoRa network itself.
const std::vector<std::string> gnomeBypass = {"localhost", "127.0.0.0/8", "::1", "10.73.0.0/16"};
const char* const modes[] = {"none", "manual", "auto"};

// Builds the error text for a gsettings call: the runner's own message when it reports an error,
// with anything the program printed appended after a colon.
std::string failureText(const platform::hiddenResult& r) {
    std::string msg = r.status ? std::string("failed") : r.status.error().msg;
    if (!r.output.empty()) msg += ": " + r.output;
    return msg;
}

// Standard UTF-8 encoding in one to four bytes, chosen by the code point's range; for example 0xE9
// becomes the bytes C3 A9. Callers pass at most 0x10FFFF.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reads one quoted string at the start of `text`, moving past it.
std::optional<std::string> takeString(std::string_view& text) {
    // Either quote character may open the string, and only the same one closes it, so "it's" in
    // double quotes needs no escape. No opening quote, a trailing backslash, a bad escape or a
    // missing close each give none, and `text` is left where it was.
    if (text.empty() || (text[0] != '\'' && text[0] != '"')) return std::nullopt;
    const char quote = text[0];
    std::string out;
    size_t i = 1;
    while (i < text.size() && text[i] != quote) {
        char c = text[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i == text.size()) return std::nullopt;
        char e = text[i++];
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'u':
            case 'U': {
                size_t n = e == 'u' ? 4 : 8;
                if (i + n > text.size()) return std::nullopt;
                uint32_t cp = 0;
                auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + n, cp, 16);
                if (ec != std::errc() || end != text.data() + i + n || cp > 0x10ffff)
                    return std::nullopt;
                appendUTF8(out, cp);
                i += n;
                break;
            }
            default:
                out += e;  // \\, \' and \" stand for themselves
        }
    }
    // The loop stopped at the end of the text rather than at a closing quote, so the string is
    // unterminated.
    if (i == text.size()) return std::nullopt;
    // Skips the body and the closing quote, leaving whatever follows for the caller to check.
    text.remove_prefix(i + 1);
    return out;
}

// "%", ";" and "=" separate the record's fields, so they are escaped inside a value.
std::string escapeField(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // Control characters are escaped as well, so a record field never holds a line break; for
        // example "a;b" becomes "a%3Bb".
        if (c == '%' || c == ';' || c == '=' || u < 0x20) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeField(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        unsigned v = 0;
        // A "%" needs two more characters after it: for "%4" at the end, i + 2 equals the size and
        // the field is refused.
        if (i + 2 >= s.size()) return std::nullopt;
        auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
        out += static_cast<char>(v);
        // Skips the two hex digits; the loop's own increment then moves past the "%".
        i += 2;
    }
    return out;
}

std::string hostPortText(const std::string& host, int port) {
    // A host holding ":" is an IPv6 address and is bracketed, so "::1" with port 3128 becomes
    // "[::1]:3128".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

struct serverPair {
    std::string httpHost, httpsHost;
    int httpPort = 0, httpsPort = 0;
};

std::string encodeServers(const serverPair& s) {
    return "http=" + escapeField(s.httpHost) + ":" + std::to_string(s.httpPort) +
           ";https=" + escapeField(s.httpsHost) + ":" + std::to_string(s.httpsPort);
}

std::optional<serverPair> decodeServers(std::string_view text) {
    serverPair out;
    bool http = false, https = false;
    for (const auto& item : split(text, ';')) {
        size_t eq = item.find('=');
        // The last ":" splits host from port, so an unbracketed IPv6 host keeps its own colons,
        // which escapeField leaves alone.
        size_t colon = item.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq)
            return std::nullopt;
        auto host = unescapeField(std::string_view(item).substr(eq + 1, colon - eq - 1));
        int port = 0;
        auto [end, ec] = std::from_chars(item.data() + colon + 1, item.data() + item.size(), port);
        if (!host || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
        // Items for any other protocol are accepted and skipped; a repeated http or https item
        // replaces the earlier one.
        std::string proto = item.substr(0, eq);
        if (proto == "http") {
            out.httpHost = *host;
            out.httpPort = port;
            http = true;
        } else if (proto == "https") {
            out.httpsHost = *host;
            out.httpsPort = port;
            https = true;
        }
    }
    // Both protocols must be present, otherwise apply would write a half-restored pair.
    if (!http || !https) return std::nullopt;
    return out;
}

}  // namespace

std::string gvariantString(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string gvariantStringList(const std::vector<std::string>& list) {
    // An empty list is written with the GVariant type annotation "@as", since a bare "[]" does not
    // say what the list holds.
    if (list.empty()) return "@as []";
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += gvariantString(list[i]);
    }
    return out + "]";
}

std::optional<std::string> parseGVariantString(std::string_view text) {
    auto s = takeString(text);
    // The whole text must be one quoted string; anything but whitespace after it makes the result
    // none.
    if (!s || !trimSpace(text).empty()) return std::nullopt;
    return s;
}

std::optional<std::vector<std::string>> parseGVariantStringList(std::string_view text) {
    // Accepts the "@as " annotation that gsettings prints for an empty list, so "@as []" reads
    // back as an empty list. Only plain spaces are skipped between items.
    if (text.starts_with("@as ")) text.remove_prefix(4);
    if (!text.starts_with('[')) return std::nullopt;
    text.remove_prefix(1);
    std::vector<std::string> out;
    auto skipBlanks = [&] {
        while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    };
    skipBlanks();
    if (text.starts_with(']')) {
        text.remove_prefix(1);
        return trimSpace(text).empty() ? std::optional(out) : std::nullopt;
    }
    for (;;) {
        auto s = takeString(text);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
        skipBlanks();
        if (text.starts_with(']')) {
            text.remove_prefix(1);
            break;
        }
        if (!text.starts_with(',')) return std::nullopt;
        text.remove_prefix(1);
        skipBlanks();
    }
    if (!trimSpace(text).empty()) return std::nullopt;
    return out;
}

Result<gnomeProxy::values> gnomeProxy::readValues() {
    // Each output line is "schema key value"; the map key is the text up to the second space, for
    // example "org.gnome.system.proxy mode", and the value is the rest. Lines with fewer than two
    // spaces are skipped.
    auto r = run_("gsettings", {"list-recursively", schemaProxy});
    if (!r.status) return fail("gsettings: " + failureText(r));
    std::map<std::string, std::string> seen;
    for (const auto& line : split(r.output, '\n')) {
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        seen[line.substr(0, b)] = line.substr(b + 1);
    }
    values v;
    auto text = [&](const std::string& name, std::string& field) {
        auto it = seen.find(name);
        if (it == seen.end()) return false;
        auto s = parseGVariantString(it->second);
        if (s) field = *s;
        return s.has_value();
    };
    auto number = [&](const std::string& name, int& field) {
        auto it = seen.find(name);
        if (it == seen.end()) return false;
        // A port must be a whole decimal number taking up the entire printed value.
        auto [end, ec] =
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), field);
        return ec == std::errc() && end == it->second.data() + it->second.size();
    };
    // Every one of mode, both hosts, both ports and ignore-hosts must be present and parse; the
    // first missing or malformed value ends the check through short-circuiting.
    bool ok = text(schemaProxy + " mode", v.mode) && text(schemaHttp + " host", v.httpHost) &&
              number(schemaHttp + " port", v.httpPort) &&
              text(schemaHttps + " host", v.httpsHost) &&
              number(schemaHttps + " port", v.httpsPort);
    auto it = seen.find(schemaProxy + " ignore-hosts");
    std::optional<std::vector<std::string>> hosts;
    if (it != seen.end()) hosts = parseGVariantStringList(it->second);
    if (!ok || !hosts) return fail("gsettings shows no complete " + schemaProxy + " schema");
    v.ignoreHosts = std::move(*hosts);
    return v;
}

Result<savedProxy> gnomeProxy::read() {
    auto v = readValues();
    if (!v)
        return fail("proxy settings: this desktop offers no GNOME proxy setting (" + v.error().msg +
                    "); use -use-internet-route instead");
    savedProxy rec;
    // The mode's position in modes becomes Enable, so "manual" gives 1; a mode not in the list
    // leaves Enable at 0, the same as "none".
    for (uint64_t i = 0; i < std::size(modes); ++i)
        if (v->mode == modes[i]) rec.Enable = i;
    // GNOME always has host and port keys, so the server is always recorded, even when the hosts
    // are empty.
    rec.HadServer = true;
    rec.Server = encodeServers({v->httpHost, v->httpsHost, v->httpPort, v->httpsPort});
    // Ignore hosts are escaped one by one and joined with ";", for example "localhost" and "a;b"
    // give "localhost;a%3Bb"; an empty list counts as no override.
    rec.HadOverride = !v->ignoreHosts.empty();
    for (size_t i = 0; i < v->ignoreHosts.size(); ++i) {
        if (i) rec.Override += ';';
        rec.Override += escapeField(v->ignoreHosts[i]);
    }
    return rec;
}

Status gnomeProxy::set(const std::string& schema, const std::string& key,
                       const std::string& value) {
    auto r = run_("gsettings", {"set", schema, key, value});
    if (!r.status) return fail("gsettings set " + schema + " " + key + ": " + failureText(r));
    return {};
}

void gnomeProxy::reset(const std::string& schema, const std::string& key) {
    (void)run_("gsettings", {"reset", schema, key});
}

Status gnomeProxy::point(const std::string& addr) {
    std::string why;
    // The address must split into host and port; otherwise its message is returned and nothing is
    // changed.
    auto hp = splitHostPort(addr, &why);
    if (!hp) return fail(why);
    for (const auto* schema : {&schemaHttp, &schemaHttps}) {
        // HTTP and HTTPS both point at the same gateway; the first failed write stops the rest and
        // is returned, before the mode is touched.
        if (auto st = set(*schema, "host", gvariantString(hp->host)); !st) return st;
        if (auto st = set(*schema, "port", hp->port); !st) return st;
    }
    (void)set(schemaProxy, "ignore-hosts", gvariantStringList(gnomeBypass));
    // The mode last: the desktop switches over once everything it needs is in place.
    return set(schemaProxy, "mode", gvariantString("manual"));
}

void gnomeProxy::apply(const savedProxy& rec) {
    // An Enable outside the three known modes falls back to "none".
    const char* mode = rec.Enable < std::size(modes) ? modes[rec.Enable] : "none";
    (void)set(schemaProxy, "mode", gvariantString(mode));
    // With no saved server the host and port keys return to their schema defaults; a saved server
    // that does not decode leaves the current host and port as they are.
    if (!rec.HadServer) {
        for (const auto* schema : {&schemaHttp, &schemaHttps}) {
            reset(*schema, "host");
            reset(*schema, "port");
        }
    } else if (auto s = decodeServers(rec.Server)) {
        (void)set(schemaHttp, "host", gvariantString(s->httpHost));
        (void)set(schemaHttp, "port", std::to_string(s->httpPort));
        (void)set(schemaHttps, "host", gvariantString(s->httpsHost));
        (void)set(schemaHttps, "port", std::to_string(s->httpsPort));
    }
    std::vector<std::string> hosts;
    if (rec.HadOverride) {
        for (const auto& item : split(rec.Override, ';')) {
            auto h = unescapeField(item);
            // An item whose escapes do not decode is kept as it was written. Without a saved
            // override the list is cleared to "@as []".
            hosts.push_back(h ? *h : item);
        }
    }
    (void)set(schemaProxy, "ignore-hosts", gvariantStringList(hosts));
}

std::optional<std::string> gnomeProxy::currentServer() {
    auto v = readValues();
    if (!v) return std::nullopt;
    // No HTTP host means no proxy server, which gives "" rather than none; otherwise the result is
    // host:port as hostPortText builds it.
    if (v->httpHost.empty()) return std::string();
    return hostPortText(v->httpHost, v->httpPort);
}

platform::runHiddenFn gnomeProxy::defaultRunner() {
    return platform::runHidden;
}

}  // namespace tallwyn
