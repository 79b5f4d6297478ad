/*
 * ASCII-only text helpers, plus a quote routine that turns any byte string into a readable escaped
 * literal. quote walks the input one UTF-8 sequence at a time through decodeRune. It escapes named
 * controls, other controls and runes outside the printable range table, and copies everything else
 * as its original bytes.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdio>

namespace tallwyn {

namespace {
// Only the six ASCII whitespace bytes count; multibyte spaces are not trimmed by trimSpace.
bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are
// not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    // Callers pass i < s.size(), so the lead byte is always in range; later bytes are read only
    // after the length check.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n;
    char32_t min;
    if (c < 0x80) {
        r = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, r = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, r = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, r = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte (10xxxxxx), or any byte of 0xF8 or above, cannot start a sequence.
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b(k) & 0x3F);
    }
    // This rejects overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, which
    // is below min 0x80, and ED A0 80 decodes to 0xD800; both return 0.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

struct runeRange {
    char32_t lo, hi;
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space; every other rune
// (controls, format characters, other spaces, private use, unassigned) is escaped so
// that a logged text shows exactly what it holds.
constexpr runeRange printableRanges[] = {
#include "common/printable.inc"
};

bool isPrintable(char32_t r) {
    // Binary search for the last range whose lo is at most r, which requires the table to be
    // sorted by lo. r is printable only if it is also no greater than that range's hi.
    auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), r,
                               [](char32_t v, const runeRange& g) { return v < g.lo; });
    return it != std::begin(printableRanges) && r <= std::prev(it)->hi;
}
}  // namespace

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper(c);
    return out;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

// Each separator ends one piece. "a,,b" gives a, an empty piece and b; a trailing separator gives
// a last empty piece; an empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t n = decodeRune(s, i, r);
        if (n == 0) {
            // An invalid byte is escaped on its own and decoding restarts at the next byte, so one
            // bad lead byte does not hide the valid text after it.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // Controls without a named escape, and DEL, become \xNN; ESC, for example, becomes
                // \x1b.
                if (r < 0x20 || r == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
                    out += buf;
                } else if (!isPrintable(r)) {
                    if (r < 0x10000)
                        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
                    else
                        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
                    out += buf;
                } else {
                    // Printable runes keep their original bytes rather than being re-encoded.
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string listText(const std::vector<int>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(values[i]);
    }
    return out + "]";
}

}  // namespace tallwyn
