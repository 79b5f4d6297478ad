/*
 * Tests originAllowed, which decides whether a page's origin may use the server, and hostOf, which
 * takes host and port out of an origin. With no extra list, only http and https origins pass, and
 * only when the host is localhost, a .local name, or a loopback, private or link-local address in
 * IPv4, IPv6 or IPv4-mapped form. Scheme and host match regardless of case. The extra list adds
 * named origins on top of these rules.
 */
#include "pageserver/origin.h"

#include <gtest/gtest.h>

using namespace tallwyn;

TEST(OriginPolicy, Table) {
    // An empty extra list tests the built-in rules alone.
    const std::vector<std::string> none;
    const std::vector<std::string> extra = {
        "tallwyn.example", "https://app.example:8443", "https://slash.example/", "null",
        "file://x",        "chrome-extension://x"};
    struct Case {
        const char* origin;
        bool withExtra;
        bool allowed;
    } cases[] = {
        {"", false, false},
        {"http://localhost:8080", false, true},
        {"https://localhost", false, true},
        {"HTTP://LOCALHOST:8080", false, true},
        {"http://board.local", false, true},
        {"http://Board.LOCAL:9000", false, true},
        {"http://10.1.2.3", false, true},
        {"http://172.16.0.1:81", false, true},
        {"http://172.32.0.1", false, false},
        {"http://192.168.1.20", false, true},
        {"http://127.0.0.1:5173", false, true},
        {"http://127.9.9.9", false, true},
        {"http://169.254.10.10", false, true},
        {"http://[::1]:8080", false, true},
        {"http://[fd00::5]", false, true},
        {"http://[fe80::1]", false, true},
        {"http://[::ffff:192.168.0.1]", false, true},
        {"http://[::ffff:8.8.8.8]", false, false},
        {"http://[2001:db8::1]", false, false},
        {"http://8.8.8.8", false, false},
        {"http://127.attacker.example", false, false},
        {"http://localhost.attacker.example", false, false},
        {"https://tallwyn.example", false, false},
        {"https://tallwyn.example", true, true},
        {"http://TALLWYN.example:1234", true, true},
        {"https://app.example:8443", true, true},
        {"https://app.example", true, false},
        {"http://app.example:8443", true, false},
        {"https://slash.example", true, false},
        {"null", true, false},
        {"file://x", true, false},
        {"chrome-extension://x", true, false},
        {"ftp://localhost", false, false},
        {"localhost", false, false},
        {"http://local", false, false},
        {"http://exa mple.local", false, false},
        {"http://localhost:8o", false, false},
        // Text before an '@' is userinfo, never part of the host; the origin is refused
        // whether the userinfo is malformed or well formed.
        {"http://evil.example\\@localhost", false, false},
        {"http://evil.example@localhost", false, false},
        {"http://user:pw@127.0.0.1:80", false, false},
        {"http://evil.example\\@tallwyn.example", true, false},
    };
    // Each row picks the empty or the extra list.
    for (const auto& c : cases)
        EXPECT_EQ(originAllowed(c.origin, c.withExtra ? extra : none), c.allowed)
            << c.origin << (c.withExtra ? " (with extra)" : "");
}

// hostOf keeps everything after "://" with its case, drops userinfo before an '@', works for any
// scheme, and returns text with no "://" unchanged, empty included.
TEST(OriginPolicy, HostOf) {
    EXPECT_EQ(hostOf("http://localhost:8080"), "localhost:8080");
    EXPECT_EQ(hostOf("https://Example.com"), "Example.com");
    EXPECT_EQ(hostOf("http://[::1]:3000"), "[::1]:3000");
    EXPECT_EQ(hostOf("tallwyn-link://lora-network"), "lora-network");
    EXPECT_EQ(hostOf("null"), "null");
    EXPECT_EQ(hostOf(""), "");
    EXPECT_EQ(hostOf("http://user@host.local:1"), "host.local:1");
}
