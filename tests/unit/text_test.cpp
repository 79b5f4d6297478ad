#include "common/text.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"

using namespace tallwyn;

TEST(Text, QuoteEscapesLikeGo) {
    EXPECT_EQ(quote(""), R"("")");
    EXPECT_EQ(quote("http://evil.example"), R"("http://evil.example")");
    EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quote("\n\t\r\x01\x7f"), R"("\n\t\r\x01\x7f")");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quote("bad\xff"), R"("bad\xff")");
}

// Runes a client can slip into a logged text: anything not printable must show as an
// escape so the log line reads what was really sent.
TEST(Text, QuoteEscapesEveryNonPrintableRune) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"\u00a0", R"("\u00a0")"},          // no-break space
        {"\u00ad", R"("\u00ad")"},          // soft hyphen
        {"\u0085", R"("\u0085")"},          // C1 control
        {"\u200b", R"("\u200b")"},          // zero-width space
        {"a\u202eb", R"("a\u202eb")"},      // right-to-left override
        {"\u2028", R"("\u2028")"},          // line separator
        {"\u3000", R"("\u3000")"},          // ideographic space
        {"\ue000", R"("\ue000")"},          // private use
        {"\ufeff", R"("\ufeff")"},          // byte order mark
        {"\ufffe", R"("\ufffe")"},          // noncharacter
        {"\U000e0001", R"("\U000e0001")"},  // language tag
        {"\U0010ffff", R"("\U0010ffff")"},  // last code point, unassigned
        // Printable runes stay as they are.
        {"caf\u00e9 \u4e16 \U0001f600 \u00a9", "\"caf\u00e9 \u4e16 \U0001f600 \u00a9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Text, ListText) {
    EXPECT_EQ(listText({47321, 47322, 47323, 47324, 47325}), "[47321 47322 47323 47324 47325]");
    EXPECT_EQ(listText({}), "[]");
}

TEST(Log, LineFormat) {
    std::regex shape(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} listening on 127\.0\.0\.1:47321\n)");
    EXPECT_TRUE(std::regex_match(Logger::formatLine("listening on 127.0.0.1:47321"), shape));
    // A message that already ends its line gets no second line end.
    EXPECT_TRUE(std::regex_match(Logger::formatLine("listening on 127.0.0.1:47321\n"), shape));
}
