/*
 * Tests decodePageRequest, which reads one JSON object from a page into Op, Port and Baud. Key
 * names match regardless of case but values keep theirs, unknown keys are ignored, null or missing
 * fields give empty or zero, and the last duplicate wins. A top-level null decodes as an empty
 * request. Wrong value types, a baud that is fractional, in exponent form or too large, non-object
 * text, empty or truncated input and a second trailing value are all refused.
 */
#include "pageserver/request.h"

#include <gtest/gtest.h>

using namespace tallwyn;

TEST(PageRequest, DecodingTable) {
    // Op, port and baud are compared only for rows that must decode.
    struct Case {
        const char* text;
        bool ok;
        const char* op;
        const char* port;
        // Signed, so a negative baud such as -5 is passed through unchanged, while
        // 18446744073709551615 is beyond its range and is refused.
        int64_t baud;
    } cases[] = {
        {R"({"op":"list"})", true, "list", "", 0},
        {R"({"OP":"list"})", true, "list", "", 0},
        {R"({"oP":"open","PORT":"COM5","Baud":9600})", true, "open", "COM5", 9600},
        {R"({"op":"open","port":"COM5","baud":-5})", true, "open", "COM5", -5},
        {R"({"op":"LIST"})", true, "LIST", "", 0},
        {R"({"op":"open","extra":[1,{"x":null}],"port":"p"})", true, "open", "p", 0},
        {R"({"op":null,"port":null,"baud":null})", true, "", "", 0},
        {R"({"op":"a","op":"b"})", true, "b", "", 0},
        {R"({})", true, "", "", 0},
        {"null", true, "", "", 0},
        {" {\"op\" : \"close\"} \n", true, "close", "", 0},
        {R"({"op":"open","baud":"115200"})", false, "", "", 0},
        {R"({"op":"open","baud":1.5})", false, "", "", 0},
        {R"({"op":"open","baud":1e3})", false, "", "", 0},
        {R"({"op":"open","baud":18446744073709551615})", false, "", "", 0},
        {R"({"op":5})", false, "", "", 0},
        {R"({"port":true})", false, "", "", 0},
        {R"(["op","list"])", false, "", "", 0},
        {R"("list")", false, "", "", 0},
        {"42", false, "", "", 0},
        {"", false, "", "", 0},
        {"not json", false, "", "", 0},
        {R"({"op":"list"} {"op":"close"})", false, "", "", 0},
        {R"({"op":"list")", false, "", "", 0},
    };
    for (const auto& c : cases) {
        auto r = decodePageRequest(c.text);
        // The assertion ends the test at the first row whose decoding outcome differs.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->Op, c.op) << c.text;
        EXPECT_EQ(r->Port, c.port) << c.text;
        EXPECT_EQ(r->Baud, c.baud) << c.text;
    }
}
