/*
 * Tests parseOptions, which reads command-line flags into options or returns a help or bad outcome
 * with a message. Flags take one or two dashes and "-name=value". Booleans accept spellings such
 * as 1 and T but not "yes". A string flag takes the next argument or the text after the first '='.
 * splitOrigins then breaks the raw allow-origin text into origins.
 */
#include "app/options.h"

#include <gtest/gtest.h>

using namespace tallwyn;

TEST(Options, ParseTable) {
    struct Case {
        std::vector<std::string> args;
        // Either run, help or bad; the option fields are compared only for run, so the other rows
        // hold defaults.
        parseOutcome::kind what;
        bool noTray, join, takeover, version;
        // Kept verbatim, commas, spaces and any '=' after the first included; splitting it is left
        // to splitOrigins.
        std::string allowOrigin;
    } cases[] = {
        {{}, parseOutcome::run, false, false, false, false, ""},
        {{"-no-tray"}, parseOutcome::run, true, false, false, false, ""},
        {{"--no-tray", "-join"}, parseOutcome::run, true, true, false, false, ""},
        {{"-join=true", "-join=false"}, parseOutcome::run, false, false, false, false, ""},
        {{"-takeover=1", "-version=T"}, parseOutcome::run, false, false, true, true, ""},
        {{"-allow-origin", "a.example, b"},
         parseOutcome::run,
         false,
         false,
         false,
         false,
         "a.example, b"},
        {{"-allow-origin=x=y"}, parseOutcome::run, false, false, false, false, "x=y"},
        {{"-allow-origin="}, parseOutcome::run, false, false, false, false, ""},
        // Parsing stops at the first argument that is not an option.
        {{"-no-tray", "extra", "-join"}, parseOutcome::run, true, false, false, false, ""},
        {{"--", "-join"}, parseOutcome::run, false, false, false, false, ""},
        {{"-", "-join"}, parseOutcome::run, false, false, false, false, ""},
        {{"-h"}, parseOutcome::help, false, false, false, false, ""},
        {{"-no-tray", "--help"}, parseOutcome::help, true, false, false, false, ""},
        {{"-bogus"}, parseOutcome::bad, false, false, false, false, ""},
        {{"-join=yes"}, parseOutcome::bad, false, false, false, false, ""},
        {{"-allow-origin"}, parseOutcome::bad, false, false, false, false, ""},
        {{"---join"}, parseOutcome::bad, false, false, false, false, ""},
        {{"-=x"}, parseOutcome::bad, false, false, false, false, ""},
    };
    // Among the rows: a later value of the same flag wins ("-join=true -join=false" ends false).
    // Parsing stops at the first non-option, at "--" and at a lone "-". Three dashes or an empty
    // name is bad. Help is still reported after flags that already parsed.
    for (const auto& c : cases) {
        std::string label;
        // The label joins the arguments so a failing row can be found.
        for (const auto& a : c.args) label += a + " ";
        auto r = parseOptions(c.args);
        ASSERT_EQ(r.what, c.what) << label;
        // Help and bad carry no options worth comparing.
        if (c.what != parseOutcome::run) continue;
        EXPECT_EQ(r.opts.noTray, c.noTray) << label;
        EXPECT_EQ(r.opts.join, c.join) << label;
        EXPECT_EQ(r.opts.takeover, c.takeover) << label;
        EXPECT_EQ(r.opts.version, c.version) << label;
        EXPECT_EQ(r.opts.allowOrigin, c.allowOrigin) << label;
    }
}

// The message starts with the problem line and then lists every flag; "-allow-origin string" shows
// that the flag takes a value.
TEST(Options, ProblemsNameTheOptionAndListEveryOption) {
    auto r = parseOptions({"-bogus"});
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.message.rfind("flag provided but not defined: -bogus\n", 0), 0u) << r.message;
    for (const char* name : {"-allow-origin string", "-join", "-no-tray", "-share", "-takeover",
                             "-use-internet", "-use-internet-route", "-version"})
        EXPECT_NE(r.message.find(name), std::string::npos) << name;
    EXPECT_NE(r.message.find("run without a tray icon, logging to the console"), std::string::npos);
    EXPECT_NE(
        parseOptions({"-join=maybe"}).message.find("invalid boolean value \"maybe\" for -join"),
        std::string::npos);
    EXPECT_NE(parseOptions({"-allow-origin"}).message.find("flag needs an argument: -allow-origin"),
              std::string::npos);
}

// Each comma-separated item is trimmed and empty items are dropped. Items are neither checked nor
// changed, and text of only commas and spaces gives nothing.
TEST(Options, SplitOrigins) {
    EXPECT_EQ(splitOrigins(" a.example ,, https://b.example:8443 ,c "),
              (std::vector<std::string>{"a.example", "https://b.example:8443", "c"}));
    EXPECT_TRUE(splitOrigins(" , ,, ").empty());
    EXPECT_TRUE(splitOrigins("").empty());
}
