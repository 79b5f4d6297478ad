/*
 * Tests systemProxy, which saves the user's Internet Settings proxy values to a JSON backup file,
 * points the proxy at a given server, and puts the saved values back on restore or on start-up
 * recovery after an earlier run. The parameterised fixture runs each case on every registry
 * backend: it resets the three values and counts the refresh callback given to registryProxy.
 * given() and now() write and read the raw values, with type none meaning absent. A second fixture
 * stages failures that only memRegistry can produce, and a last test checks the backup record's
 * JSON encoding on its own.
 */
#include "sharing/sysproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sharing/sysproxy_registry.h"
#include "windows/memregistry.h"
#include "windows/testdir.h"

namespace tallwyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// A default regValue has type none, which stands for an absent value both in given() and in
// expected results.
const regValue absent{};
regValue sz(std::string s) {
    return {regType::sz, std::move(s), 0};
}
regValue expandSz(std::string s) {
    return {regType::expandSz, std::move(s), 0};
}
regValue dword(uint64_t n) {
    return {regType::dword, "", n};
}

struct userSetting {
    regValue enable, server, override;
};

class SystemProxyTest : public ::testing::TestWithParam<backendFactory> {
  protected:
    void SetUp() override {
        backend = GetParam().make();
        // The key exists on every Windows; the in-memory registry starts with it too.
        backend->put(key, "ProxyEnable", dword(0));
        for (const char* v : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
            backend->remove(key, v);
        // Counting refreshes lets tests assert that a call which changes nothing triggers none.
        store = std::make_unique<registryProxy>(backend->reg(), [this] { ++refreshes; });
    }
    void given(const userSetting& s) {
        auto put = [&](const char* name, const regValue& v) {
            // A none type removes the value instead of writing it.
            if (v.type == regType::none)
                backend->remove(key, name);
            else
                backend->put(key, name, v);
        };
        put("ProxyEnable", s.enable);
        put("ProxyServer", s.server);
        put("ProxyOverride", s.override);
    }
    userSetting now() {
        return {backend->get(key, "ProxyEnable"), backend->get(key, "ProxyServer"),
                backend->get(key, "ProxyOverride")};
    }
    systemProxy make() {
        // The TallwynLink subfolder is not created here, so the first set has to create it.
        return systemProxy({store.get(), dir.path() / "TallwynLink" / "proxy-backup.json"});
    }
    std::filesystem::path backup() { return dir.path() / "TallwynLink" / "proxy-backup.json"; }

    std::unique_ptr<regBackend> backend;
    std::unique_ptr<registryProxy> store;
    tempDir dir;
    int refreshes = 0;
};

void expectSame(const userSetting& got, const userSetting& want) {
    EXPECT_EQ(got.enable, want.enable);
    EXPECT_EQ(got.server, want.server);
    EXPECT_EQ(got.override, want.override);
}

// Set then restore gives every kind of user setting back exactly, with absent values
// absent again, an absent ProxyEnable as 0, and an expandable string as a plain one.
TEST_P(SystemProxyTest, SetThenRestoreGivesTheUserSettingBack) {
    struct testCase {
        const char* what;
        userSetting before, after;
    };
    // Each case gives the values before the set and the values expected after restore. An absent
    // ProxyEnable comes back as 0, and an expandable string comes back as a plain string.
    const testCase cases[] = {
        {"nothing set", {dword(0), absent, absent}, {dword(0), absent, absent}},
        {"ProxyEnable absent", {absent, absent, absent}, {dword(0), absent, absent}},
        {"own proxy",
         {dword(1), sz("proxy.corp:8080"), sz("*.corp;<local>")},
         {dword(1), sz("proxy.corp:8080"), sz("*.corp;<local>")}},
        {"expandable server",
         {dword(0), expandSz("%HOST%:3128"), absent},
         {dword(0), sz("%HOST%:3128"), absent}},
        {"empty strings", {dword(0), sz(""), sz("")}, {dword(0), sz(""), sz("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        given(c.before);
        auto p = make();
        ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
        // Whatever was there before, all three values hold ours after the set.
        expectSame(now(), {dword(1), sz("10.73.1.2:3128"), sz("<local>;10.73.*;localhost;127.*")});
        EXPECT_TRUE(std::filesystem::exists(backup()));
        p.restoreSystemProxy();
        expectSame(now(), c.after);
        EXPECT_FALSE(std::filesystem::exists(backup()));
        // Restore deletes the backup file and forgets the held record.
        EXPECT_FALSE(p.held());
    }
}

TEST_P(SystemProxyTest, BackupFileHoldsTheUserSettingAsCompactJSON) {
    // The quote in the server checks JSON escaping, and the absent override is stored as
    // had_override false with an empty string.
    given({dword(1), sz("a\"b:1"), absent});
    auto p = make();
    ASSERT_TRUE(p.setSystemProxy("10.73.0.9:3128"));
    EXPECT_EQ(
        readAll(backup()),
        R"({"enable":1,"had_server":true,"server":"a\"b:1","had_override":false,"override":"","ours":"10.73.0.9:3128"})");
}

// A second set while the first is held keeps the first record and file.
TEST_P(SystemProxyTest, SecondSetKeepsTheFirstSavedSetting) {
    given({dword(0), sz("user:80"), absent});
    auto p = make();
    ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
    std::string first = readAll(backup());
    // The file is removed so that any rewrite by the second set would be visible.
    std::filesystem::remove(backup());  // a rewrite would bring it back
    ASSERT_TRUE(p.setSystemProxy("10.73.5.5:3128"));
    EXPECT_FALSE(std::filesystem::exists(backup()));
    EXPECT_EQ(now().server, sz("10.73.5.5:3128"));
    // held() keeps the first server as ours, even though the registry now names the second.
    EXPECT_EQ(p.held()->Ours, "10.73.1.2:3128");
    p.restoreSystemProxy();
    expectSame(now(), {dword(0), sz("user:80"), absent});
    EXPECT_THAT(first, HasSubstr(R"("ours":"10.73.1.2:3128")"));
}

TEST_P(SystemProxyTest, RestoreWithNothingHeldChangesNothing) {
    given({dword(1), sz("10.73.1.2:3128"), absent});
    std::filesystem::create_directories(backup().parent_path());
    // The backup file alone is not a held record: restore only acts on what this object set
    // itself.
    writeAll(backup(), R"({"enable":0,"ours":"10.73.1.2:3128"})");
    auto p = make();
    p.restoreSystemProxy();
    expectSame(now(), {dword(1), sz("10.73.1.2:3128"), absent});
    EXPECT_TRUE(std::filesystem::exists(backup()));
    // Restore with nothing held neither touches the registry nor refreshes.
    EXPECT_EQ(refreshes, 0);
}

// What a start-up finds: the backup of an earlier run, and the setting as it is now.
TEST_P(SystemProxyTest, RecoverStaleProxyRepairsOnlyOurSetting) {
    const std::string userRecord =
        R"({"enable":1,"had_server":true,"server":"user:80","had_override":true,"override":"x","ours":"10.73.1.2:3128"})";
    struct testCase {
        const char* what;
        std::string file;
        regValue serverNow;
        bool repaired;
    };
    // Repair is expected both when the server is still the recorded one and when it is another
    // 10.73 address. It is also expected when JSON key case differs and when there are extra
    // fields. Nothing is repaired when the user changed or removed the server, or when the file is
    // malformed or has a wrong type.
    const testCase cases[] = {
        {"still ours", userRecord, sz("10.73.1.2:3128"), true},
        {"another gateway of the network", userRecord, sz("10.73.9.9:3128"), true},
        {"keys in other letter case",
         R"({"ENABLE":1,"Had_Server":true,"SERVER":"user:80","had_override":true,"Override":"x","OURS":"10.73.1.2:3128","extra":[1]})",
         sz("10.73.1.2:3128"), true},
        {"changed by the user since", userRecord, sz("proxy.corp:8080"), false},
        {"proxy removed since", userRecord, absent, false},
        {"not JSON", "{\"enable\":", sz("10.73.1.2:3128"), false},
        {"wrong type", R"({"enable":"1","ours":"10.73.1.2:3128"})", sz("10.73.1.2:3128"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        given({dword(1), c.serverNow, sz("<local>;10.73.*;localhost;127.*")});
        std::filesystem::create_directories(backup().parent_path());
        writeAll(backup(), c.file);
        // The capture must exist before the call: a repair logs one line, and no repair logs
        // nothing.
        logCapture log;
        make().recoverStaleProxy();
        if (c.repaired) {
            expectSame(now(), {dword(1), sz("user:80"), sz("x")});
            EXPECT_THAT(log.text(),
                        HasSubstr(" restored the system proxy setting left by a previous run\n"));
        } else {
            expectSame(now(), {dword(1), c.serverNow, sz("<local>;10.73.*;localhost;127.*")});
            EXPECT_EQ(log.text(), "");
        }
        // The backup is deleted in every case, whether or not it was used.
        EXPECT_FALSE(std::filesystem::exists(backup()));
    }
}

TEST_P(SystemProxyTest, RecoverWithoutBackupDoesNothing) {
    given({dword(1), sz("10.73.1.2:3128"), absent});
    // Without a backup file, recovery leaves the registry alone and does not refresh.
    make().recoverStaleProxy();
    expectSame(now(), {dword(1), sz("10.73.1.2:3128"), absent});
    EXPECT_EQ(refreshes, 0);
}

INSTANTIATE_TEST_SUITE_P(Registries, SystemProxyTest, ::testing::ValuesIn(regBackends()),
                         [](const auto& info) { return info.param.name; });

// Failures that only the in-memory registry can stage.
class SystemProxyFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Putting ProxyEnable also creates the key, so open succeeds unless failOpen is set.
        reg.put(key, "ProxyEnable", dword(0));
        reg.put(key, "ProxyServer", sz("user:80"));
    }
    systemProxy make(std::filesystem::path file) { return systemProxy({&store, std::move(file)}); }
    memRegistry reg;
    // No refresh is needed here, so the callback does nothing.
    registryProxy store{reg, [] {}};
    tempDir dir;
};

TEST_F(SystemProxyFailureTest, UnwritableBackupLeavesTheRegistryAlone) {
    // A plain file where the backup's folder should be makes the folder impossible to create.
    writeAll(dir.path() / "file", "x");  // a file where the folder should be
    auto p = make(dir.path() / "file" / "proxy-backup.json");
    auto st = p.setSystemProxy("10.73.1.2:3128");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().msg, StartsWith("cannot save the current proxy setting: "));
    // The registry is unchanged, which shows the backup is written before any value.
    EXPECT_EQ(reg.get(key, "ProxyServer"), sz("user:80"));
    EXPECT_EQ(reg.get(key, "ProxyEnable"), dword(0));
    EXPECT_FALSE(p.held());
}

TEST_F(SystemProxyFailureTest, KeyThatCannotBeOpenedIsReported) {
    reg.failOpen = true;
    auto st = make(dir.path() / "b.json").setSystemProxy("10.73.1.2:3128");
    ASSERT_FALSE(st);
    // The key error is prefixed with "proxy settings: ", and no backup exists, so the key is
    // opened before the backup is written.
    EXPECT_EQ(st.error().msg, "proxy settings: Access is denied.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.json"));
}

// A refused ProxyServer write is returned as it is; the saved record and file stay, so
// a later set reuses them and a restore still gives the user's setting back.
TEST_F(SystemProxyFailureTest, RefusedServerWriteKeepsTheSavedSetting) {
    auto p = make(dir.path() / "b.json");
    reg.failWrites = {"ProxyServer"};
    auto st = p.setSystemProxy("10.73.1.2:3128");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "Access is denied.");
    // The record and file are kept after the refused ProxyServer write, so the user's setting is
    // not lost.
    EXPECT_TRUE(p.held());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.json"));
    reg.failWrites.clear();
    ASSERT_TRUE(p.setSystemProxy("10.73.3.3:3128"));
    // The later set succeeds but keeps the first record's server as ours.
    EXPECT_EQ(p.held()->Ours, "10.73.1.2:3128");
    p.restoreSystemProxy();
    EXPECT_EQ(reg.get(key, "ProxyServer"), sz("user:80"));
}

TEST_F(SystemProxyFailureTest, RefusedOverrideWriteIsIgnoredAndEnableFailureReported) {
    auto p = make(dir.path() / "b.json");
    reg.failWrites = {"ProxyOverride"};
    // A failed ProxyOverride write does not fail the set, and ProxyEnable is still written.
    ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
    EXPECT_EQ(reg.get(key, "ProxyEnable"), dword(1));
    p.restoreSystemProxy();
    reg.failWrites = {"ProxyEnable"};
    // A refused ProxyEnable write does fail the set.
    EXPECT_FALSE(p.setSystemProxy("10.73.1.2:3128"));
}

TEST_F(SystemProxyFailureTest, RestoreWithUnopenableKeyStillForgetsTheRecord) {
    auto p = make(dir.path() / "b.json");
    ASSERT_TRUE(p.setSystemProxy("10.73.1.2:3128"));
    reg.failOpen = true;
    // Restore forgets the record and deletes the file even when the key cannot be opened, leaving
    // our server in the registry.
    p.restoreSystemProxy();
    EXPECT_FALSE(p.held());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.json"));
    EXPECT_EQ(reg.get(key, "ProxyServer"), sz("10.73.1.2:3128"));
}

TEST_F(SystemProxyFailureTest, NonJSONBackupIsDeletedWithoutOpeningTheRegistry) {
    writeAll(dir.path() / "b.json", "not json");
    make(dir.path() / "b.json").recoverStaleProxy();
    // Zero opens shows that unparsable JSON is discarded before the registry is opened.
    EXPECT_EQ(reg.opens, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.json"));
}

TEST(SavedProxyJSON, RoundTripsEveryField) {
    // An Enable of 0x1'0000'0001 needs more than 32 bits, so it checks that enable round-trips at
    // full 64-bit width.
    savedProxy rec{0x1'0000'0001, true, "h:1", true, "<local>;ü", "10.73.1.2:3128"};
    auto back = decodeSavedProxy(encodeSavedProxy(rec));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Enable, rec.Enable);
    EXPECT_EQ(back->Server, rec.Server);
    EXPECT_EQ(back->Override, rec.Override);
    EXPECT_TRUE(back->HadServer && back->HadOverride);
    EXPECT_EQ(back->Ours, rec.Ours);
    EXPECT_TRUE(decodeSavedProxy(R"({"server":"\u003clocal\u003e"})"));
    EXPECT_EQ(decodeSavedProxy(R"({"server":"\u003clocal\u003e"})")->Server, "<local>");
    // Rejected inputs are: a non-object, a negative or fractional enable, a number where a bool
    // belongs, and trailing text after the object.
    for (const char* bad :
         {"[]", R"({"enable":-1})", R"({"enable":1.5})", R"({"had_server":1})", "{} x"})
        EXPECT_FALSE(decodeSavedProxy(bad)) << bad;
}

}  // namespace
}  // namespace tallwyn::testing
