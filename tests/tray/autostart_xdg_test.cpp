/*
 * Tests the freedesktop autostart entry: where autostartEntry() puts it given HOME and
 * XDG_CONFIG_HOME, that setAutostart() writes and removes exactly one .desktop file, how the Exec
 * line quotes the executable path, and how failures are reported. The tests change the process
 * environment, so the fixture makes a fresh temporary folder and saves both variables in SetUp,
 * then restores them and deletes the folder in TearDown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/autostart.h"

namespace tallwyn {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class XdgAutostart : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tray-xdg.XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, so dir gets the real folder name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saveEnv("HOME", home);
        saveEnv("XDG_CONFIG_HOME", config);
    }
    void TearDown() override {
        restoreEnv("HOME", home);
        restoreEnv("XDG_CONFIG_HOME", config);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void saveEnv(const char* name, std::optional<std::string>& into) {
        // An unset variable leaves the optional empty, so restoreEnv unsets it again rather than
        // setting it to an empty string.
        if (const char* v = std::getenv(name)) into = v;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }

    fs::path dir;
    std::optional<std::string> home, config;
};

TEST_F(XdgAutostart, EntryFolderFollowsTheEnvironment) {
    setenv("HOME", "/home/ann", 1);
    struct envCase {
        const char* config;  // null: unset
        const char* want;
    };
    // An unset, empty or relative XDG_CONFIG_HOME is expected to fall back to HOME/.config; only
    // an absolute one is used as given.
    const envCase cases[] = {
        {nullptr, "/home/ann/.config/autostart/tallwyn-link.desktop"},
        {"", "/home/ann/.config/autostart/tallwyn-link.desktop"},
        {"relative/cfg", "/home/ann/.config/autostart/tallwyn-link.desktop"},
        {"/srv/cfg", "/srv/cfg/autostart/tallwyn-link.desktop"},
    };
    for (const auto& c : cases) {
        if (c.config)
            setenv("XDG_CONFIG_HOME", c.config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        auto p = autostartEntry();
        ASSERT_TRUE(p) << p.error().msg;
        EXPECT_EQ(p->string(), c.want);
    }
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // With neither variable set there is no folder at all, and autostart counts as off.
    EXPECT_FALSE(autostartEntry());
    EXPECT_FALSE(autostartEnabled());
}

TEST_F(XdgAutostart, OnOffAndOnAgain) {
    // Pointing XDG_CONFIG_HOME at the temporary folder keeps the entry inside what TearDown
    // deletes; the space in exe checks that the Exec path is quoted.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    fs::path exe = "/opt/tallwyn link/bin/tallwyn-link";
    auto exeFn = [&]() -> Result<fs::path> { return exe; };
    auto entry = *autostartEntry();

    EXPECT_FALSE(autostartEnabled(entry));
    ASSERT_TRUE(setAutostart(false, entry, exeFn));  // nothing to remove: still fine
    ASSERT_TRUE(setAutostart(true, entry, exeFn));
    ASSERT_TRUE(setAutostart(true, entry, exeFn));
    EXPECT_TRUE(autostartEnabled(entry));
    EXPECT_EQ(slurp(entry),
              "[Desktop Entry]\nType=Application\nName=Tallwyn Link\n"
              "Comment=Run Tallwyn Link when you sign in\n"
              "Exec=\"/opt/tallwyn link/bin/tallwyn-link\" -no-tray\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Turning it on twice still leaves a single file in the autostart folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);
    ASSERT_TRUE(setAutostart(false, entry, exeFn));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostartEnabled(entry));
}

TEST_F(XdgAutostart, ExecQuotesAwkwardPaths) {
    // After the string unescaping (\\ -> \) the quoting rule must see \" \` \$ \\ and %%.
    EXPECT_NE(autostartDesktopEntry("/o\"d/$x`y`/a\\b/100%")
                  .find("Exec=\"/o\\\\\"d/\\\\$x\\\\`y\\\\`/a\\\\\\\\b/100%%\" -no-tray\n"),
              std::string::npos);
}

TEST_F(XdgAutostart, Failures) {
    auto entry = dir / "autostart" / "tallwyn-link.desktop";
    auto noExe = []() -> Result<fs::path> { return fail("no executable path"); };
    auto st = setAutostart(true, entry, noExe);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "no executable path");
    EXPECT_FALSE(fs::exists(entry));

    // A file where the autostart folder should be: the folder cannot be made.
    std::ofstream(entry.parent_path()) << "x";
    // This relies on the failed call above having made no folder; the error must name the folder
    // that could not be made.
    st = setAutostart(true, entry, [] { return Result<fs::path>(fs::path("/bin/x")); });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().msg.find((dir / "autostart").string()), std::string::npos);
    EXPECT_FALSE(autostartEnabled(entry));
}

}  // namespace
}  // namespace tallwyn
