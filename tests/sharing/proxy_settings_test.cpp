/*
 * Checks that systemProxy, working over the GNOME store gnomeProxy, points the desktop's proxy
 * settings at the gateway and later gives back exactly the user's own values. It does this through
 * a backup file, which also lets a later start repair a run that ended while the proxy was set.
 * The fixture runs the real gsettings with a keyfile backend under a private config folder, so
 * every call is a separate process and values persist between calls. given writes a whole setting
 * and now reads it back, both in gsettings' printed form. The last test checks the GVariant string
 * and string-list printing and parsing on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sharing/sysproxy.h"
#include "sharing/sysproxy_gnome.h"
#include "tests/support/logcapture.h"
#include "tests/windows/testdir.h"

namespace tallwyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for the life of the object, then puts the old value back.
class envVar {
  public:
    // The old value is read before setting, so the destructor knows whether to put it back or
    // unset the variable. The 1 tells setenv to overwrite.
    envVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~envVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name passed in must outlive the object; every caller here
    // passes a literal.
    const char* name_;
    std::optional<std::string> old_;
};

// The desktop's proxy keys as a separate gsettings process prints them.
struct desktopValues {
    std::string mode, httpHost, httpPort, httpsHost, httpsPort, ignoreHosts;
    bool operator==(const desktopValues&) const = default;
};

void PrintTo(const desktopValues& v, std::ostream* os) {
    *os << "{" << v.mode << " " << v.httpHost << ":" << v.httpPort << " " << v.httpsHost << ":"
        << v.httpsPort << " " << v.ignoreHosts << "}";
}

// Every gsettings process of these tests keeps its values in a keyfile of a private config
// folder, where they persist between processes as a desktop's do.
class GnomeProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A false status means gsettings could not list the schema's keys, so the whole fixture is
        // skipped rather than failed.
        if (!gs({"list-keys", "org.gnome.system.proxy"}).status)
            GTEST_SKIP() << "gsettings with the org.gnome.system.proxy schema is not installed";
    }
    platform::hiddenResult gs(const std::vector<std::string>& args) {
        return run("gsettings", args);
    }
    // Records a non-fatal failure when gsettings fails, yet still returns what it printed.
    std::string get(const char* schema, const char* key) {
        auto r = gs({"get", schema, key});
        EXPECT_TRUE(r.status) << r.output;
        return r.output;
    }
    // An ASSERT inside a void helper returns only from the helper; the calling test carries on.
    void put(const char* schema, const char* key, const std::string& value) {
        auto r = gs({"set", schema, key, value});
        ASSERT_TRUE(r.status) << key << " " << value << ": " << r.output;
    }
    // The order of the keys matches the fields of desktopValues, so a result compares with ==
    // against a case literal.
    desktopValues now() {
        return {get("org.gnome.system.proxy", "mode"),
                get("org.gnome.system.proxy.http", "host"),
                get("org.gnome.system.proxy.http", "port"),
                get("org.gnome.system.proxy.https", "host"),
                get("org.gnome.system.proxy.https", "port"),
                get("org.gnome.system.proxy", "ignore-hosts")};
    }
    void given(const desktopValues& v) {
        put("org.gnome.system.proxy", "mode", v.mode);
        put("org.gnome.system.proxy.http", "host", v.httpHost);
        put("org.gnome.system.proxy.http", "port", v.httpPort);
        put("org.gnome.system.proxy.https", "host", v.httpsHost);
        put("org.gnome.system.proxy.https", "port", v.httpsPort);
        put("org.gnome.system.proxy", "ignore-hosts", v.ignoreHosts);
    }
    // The backup lives inside the temporary folder, so each test starts without one.
    std::filesystem::path backup() { return dir.path() / "state" / "proxy-backup.json"; }

    // Declared first so its path exists when config is built; members are destroyed in reverse
    // order, so the variables are put back before the folder goes.
    tempDir dir;
    envVar backend{"GSETTINGS_BACKEND", "keyfile"};
    envVar config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    // Declared before store, which is built from it.
    platform::runHiddenFn run = gnomeProxy::defaultRunner();
    gnomeProxy store{run};
};

const desktopValues pointed{"'manual'", "'10.73.1.2'",
                            "3128",     "'10.73.1.2'",
                            "3128",     "['localhost', '127.0.0.0/8', '::1', '10.73.0.0/16']"};

// The user settings the tests start from. The last case holds a semicolon, percent sign, quote,
// backslash, non-ASCII host and empty list entry, so the backup must keep that text exactly.
const struct userCase {
    const char* what;
    desktopValues before;
} userCases[] = {
    {"desktop defaults",
     {"'none'", "''", "8080", "''", "0", "['localhost', '127.0.0.0/8', '::1']"}},
    {"own proxies",
     {"'manual'", "'proxy.corp'", "3129", "'secure.corp'", "8443", "['*.corp', 'localhost']"}},
    {"automatic, nothing bypassed", {"'auto'", "''", "0", "''", "0", "@as []"}},
    {"text that needs escaping",
     {"'none'", "'we;ird=%host'", "1", "\"it's \\\\ here\"", "2",
      "['a;b', '100%', 'ü.example', '']"}},
};

// Set then restore, each in its own processes: the desktop shows the gateway while set and
// exactly the user's values afterwards.
TEST_F(GnomeProxyTest, SetThenRestoreGivesTheUserSettingBack) {
    // Every case reuses the same fixture and store. A restore removes the backup, so each case
    // starts without one.
    for (const auto& c : userCases) {
        SCOPED_TRACE(c.what);
        given(c.before);
        // Read back rather than taken from c.before, because gsettings may print a value
        // differently from how it was given.
        desktopValues before = now();
        systemProxy p({&store, backup()});
        ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
        EXPECT_EQ(now(), pointed);
        EXPECT_TRUE(std::filesystem::exists(backup()));
        p.restoreSystemProxy();
        EXPECT_EQ(now(), before);
        EXPECT_FALSE(std::filesystem::exists(backup()));
        // An empty held() after the restore means nothing is kept in memory either.
        EXPECT_FALSE(p.held());
    }
}

// A second set keeps the first saved setting; one restore gives the user's values back.
TEST_F(GnomeProxyTest, SecondSetKeepsTheFirstSavedSetting) {
    given(userCases[1].before);
    desktopValues before = now();
    systemProxy p({&store, backup()});
    ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
    // The desktop now shows the second address, while held() still records the first, so the
    // second set did not save the gateway's own values over the user's.
    ASSERT_TRUE(p.setSystemProxy("10.73.5.5:3128"));
    EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'10.73.5.5'");
    EXPECT_EQ(p.held()->Ours, "10.73.1.2:3128");
    p.restoreSystemProxy();
    EXPECT_EQ(now(), before);
}

// A run that ended with the proxy set leaves its backup; the next start repairs the desktop
// only while the proxy still points into the network.
TEST_F(GnomeProxyTest, RecoverStaleProxyRepairsOnlyOurSetting) {
    struct testCase {
        const char* what;
        const char* hostSince;  // what the http host became after the crash, if anything
        bool repaired;
    };
    const testCase cases[] = {
        {"still ours", nullptr, true},
        {"another gateway of the network", "'10.73.9.9'", true},
        {"changed by the user since", "'proxy.home'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        given(userCases[1].before);
        desktopValues before = now();
        {
            systemProxy crashed({&store, backup()});
            ASSERT_TRUE(crashed.setSystemProxy("10.73.1.2:3128"));
        }
        // Another 10.73 address still counts as pointing into the network and gets repaired;
        // "proxy.home" is the user's own setting and is left alone.
        if (c.hostSince) put("org.gnome.system.proxy.http", "host", c.hostSince);
        desktopValues left = now();
        logCapture log;
        systemProxy next({&store, backup()});
        next.recoverStaleProxy();
        if (c.repaired) {
            EXPECT_EQ(now(), before);
            EXPECT_THAT(log.text(),
                        HasSubstr(" restored the system proxy setting left by a previous run\n"));
        } else {
            EXPECT_EQ(now(), left);
            EXPECT_EQ(log.text(), "");
        }
        // The backup is removed in both outcomes, so recovery is tried only once.
        EXPECT_FALSE(std::filesystem::exists(backup()));
        EXPECT_FALSE(next.held());
    }
}

// Without the program or without its schema, the switch is refused with the way out, and
// nothing is saved.
TEST_F(GnomeProxyTest, MissingDesktopSettingsPointToRouteMode) {
    struct testCase {
        const char* what;
        platform::runHiddenFn run;
        std::string cause;
    };
    // Runs a program name that does not exist, so starting the process fails.
    auto missingProgram = [this](const std::string&, const std::vector<std::string>& args) {
        return run("tallwyn-no-such-gsettings", args);
    };
    tempDir empty;
    std::string emptyDir = empty.path().string();
    // The variables hold only for one call and are then put back, so only this runner sees no
    // schemas.
    auto noSchemas = [&](const std::string& name, const std::vector<std::string>& args) {
        envVar dataDirs("XDG_DATA_DIRS", emptyDir), dataHome("XDG_DATA_HOME", emptyDir);
        return run(name, args);
    };
    // The first cause comes from failing to start the process, the second from gsettings itself
    // exiting with status 1.
    const testCase cases[] = {
        {"no gsettings", missingProgram, "cannot start tallwyn-no-such-gsettings"},
        {"no schema", noSchemas, "exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gnomeProxy missing(c.run);
        systemProxy p({&missing, backup()});
        auto st = p.setSystemProxy("10.73.1.2:3128");
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().msg, StartsWith("proxy settings: "));
        EXPECT_THAT(st.error().msg, HasSubstr(c.cause));
        EXPECT_THAT(st.error().msg, HasSubstr("use -use-internet-route"));
        // A refused set saves no backup and holds nothing, so a later restore has nothing to undo.
        EXPECT_FALSE(std::filesystem::exists(backup()));
        EXPECT_FALSE(p.held());
    }
}

TEST(GVariantText, StringsRoundTripThroughTheirPrintedForm) {
    // The cases cover the empty string, a single quote, a backslash, a tab, non-ASCII text and
    // double quotes, each of which gvariantString must quote or escape so that parsing gives it
    // back unchanged.
    for (std::string s : {"", "plain", "it's", "back\\slash", "tab\there", "ü.example", "\"q\""}) {
        EXPECT_EQ(parseGVariantString(gvariantString(s)), s) << s;
    }
    EXPECT_EQ(parseGVariantString("\"it's\""), "it's");
    EXPECT_EQ(parseGVariantString("'\\u00fc'"), "ü");
    std::vector<std::string> list{"a", "b;c", ""};
    EXPECT_EQ(parseGVariantStringList(gvariantStringList(list)), list);
    // "@as []" is gsettings' typed empty list, which parses to an empty vector.
    EXPECT_EQ(parseGVariantStringList("@as []"), std::vector<std::string>{});
    for (const char* bad : {"'open", "'a' x", "plain", "'\\u12'"})
        EXPECT_FALSE(parseGVariantString(bad)) << bad;
    // Rejected: a missing closing bracket, a missing comma, a non-string element, a bare string
    // and trailing text.
    for (const char* bad : {"['a'", "['a' 'b']", "[1]", "'a'", "['a'] x"})
        EXPECT_FALSE(parseGVariantStringList(bad)) << bad;
}

}  // namespace
}  // namespace tallwyn::testing
