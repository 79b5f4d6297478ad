/*
 * Tests the autostart switch, which keeps the executable's quoted path as a string value named
 * TallwynLink under the current user's Run key. The tests run against every registry regBackends()
 * offers, and each run first removes the value, so runs on a real registry start from off. A
 * separate suite uses memRegistry's failure flags to check that create, delete and path errors
 * come back as errors, and that an unopenable key reads as off.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>

#include "windows/memregistry.h"

namespace tallwyn::testing {
namespace {

const std::string runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartTest : public ::testing::TestWithParam<backendFactory> {
  protected:
    void SetUp() override {
        backend = GetParam().make();
        // Clears anything an earlier run left, so the first check of each test sees off.
        backend->remove(runKey, "TallwynLink");
    }
    std::unique_ptr<regBackend> backend;
};

// Gives setAutostart a fixed executable path, so results never depend on where the test binary
// lives.
std::function<Result<std::filesystem::path>()> exeAt(std::filesystem::path p) {
    return [p] { return Result<std::filesystem::path>(p); };
}

TEST_P(AutostartTest, SwitchingOnWritesTheQuotedPathOnce) {
    auto& reg = backend->reg();
    EXPECT_FALSE(autostartEnabled(reg));
    auto exe = std::filesystem::path(u8"C:\\Program Files\\Tallwyn Link ü\\tallwyn-link.exe");
    ASSERT_TRUE(setAutostart(true, reg, exeAt(exe)));
    // A second switch-on must leave a single string value with the same text, not fail or change
    // it.
    ASSERT_TRUE(setAutostart(true, reg, exeAt(exe)));
    auto v = backend->get(runKey, "TallwynLink");
    EXPECT_EQ(v.type, regType::sz);
    // The path is wrapped in quotes, and the non-ASCII character is stored as its UTF-8 bytes.
    EXPECT_EQ(v.text, "\"C:\\Program Files\\Tallwyn Link \xc3\xbc\\tallwyn-link.exe\"");
    EXPECT_TRUE(autostartEnabled(reg));

    ASSERT_TRUE(setAutostart(false, reg, exeAt(exe)));
    EXPECT_EQ(backend->get(runKey, "TallwynLink").type, regType::none);
    EXPECT_FALSE(autostartEnabled(reg));
    // Off when already off is no error.
    EXPECT_TRUE(setAutostart(false, reg, exeAt(exe)));
}

// Only a string value counts as on; whatever it names.
TEST_P(AutostartTest, ValueTypesReadAsOnOrOff) {
    struct testCase {
        regValue value;
        bool on;
    };
    // Only the value type decides on or off: either string type counts as on, even when empty,
    // while DWORD and binary count as off.
    const testCase cases[] = {
        {{regType::sz, "\"D:\\elsewhere\\old.exe\"", 0}, true},
        {{regType::expandSz, "%LOCALAPPDATA%\\x.exe", 0}, true},
        {{regType::sz, "", 0}, true},
        {{regType::dword, "", 1}, false},
        {{regType::binary, "\"x\"", 0}, false},
    };
    for (const auto& c : cases) {
        backend->put(runKey, "TallwynLink", c.value);
        EXPECT_EQ(autostartEnabled(backend->reg()), c.on) << static_cast<int>(c.value.type);
    }
    // A DWORD under the name is replaced by the string value.
    backend->put(runKey, "TallwynLink", {regType::dword, "", 1});
    // Switching on overwrites a value of the wrong type with a string.
    ASSERT_TRUE(setAutostart(true, backend->reg(), exeAt("C:\\t.exe")));
    EXPECT_EQ(backend->get(runKey, "TallwynLink").type, regType::sz);
    EXPECT_TRUE(autostartEnabled(backend->reg()));
    // Cleans up so the real registry is left as the test found it.
    backend->remove(runKey, "TallwynLink");
}

INSTANTIATE_TEST_SUITE_P(Registries, AutostartTest, ::testing::ValuesIn(regBackends()),
                         [](const auto& info) { return info.param.name; });

TEST(AutostartFailure, ErrorsAreReturnedAndReadsFailAsOff) {
    memRegistry reg;
    reg.failCreate = true;
    // With failCreate set, the registry's own message is passed through unchanged.
    auto st = setAutostart(true, reg, exeAt("C:\\t.exe"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "Access is denied.");

    reg.failCreate = false;
    // When the path provider fails, its error is returned and nothing is written.
    st = setAutostart(true, reg, [] { return Result<std::filesystem::path>(fail("no path")); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "no path");
    EXPECT_EQ(reg.get(runKey, "TallwynLink").type, regType::none);

    ASSERT_TRUE(setAutostart(true, reg, exeAt("C:\\t.exe")));
    reg.failDeletes = {"TallwynLink"};
    // A refused delete makes switching off report failure.
    EXPECT_FALSE(setAutostart(false, reg, exeAt("C:\\t.exe")));

    reg.failOpen = true;
    // A key that cannot be opened reads as off instead of giving an error.
    EXPECT_FALSE(autostartEnabled(reg));
}

}  // namespace
}  // namespace tallwyn::testing
