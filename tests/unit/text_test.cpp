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
