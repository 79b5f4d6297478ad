/*
 * Points the system proxy at a gateway and puts the user's setting back afterwards, even after a
 * crash. setSystemProxy saves the current setting once, in memory and as a JSON backup file, then
 * points the store at the address. restoreSystemProxy applies the saved record and deletes the
 * file. recoverStaleProxy, meant for start-up, reapplies a leftover backup only if the setting
 * still looks like ours. One process instance uses the registry on Windows and GNOME settings
 * elsewhere; proxyMu guards proxySaved.
 */
#include "sharing/sysproxy.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/log.h"
#include "common/text.h"
#include "platform/inet.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "sharing/sysproxy_gnome.h"
#include "sharing/sysproxy_registry.h"

namespace tallwyn {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string errnoText() {
    // Reads errno as it stands right after the failing call.
    return std::generic_category().message(errno);
}

Status writeBackup(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);  // a failure shows up at the write
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(errnoText());
    // Narrowed before anything is written: the file holds the user's settings.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // close() flushes, so a failed final write only shows up here.
    if (!out) return fail(errnoText());
    return {};
}

void removeBackup(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace

std::string encodeSavedProxy(const savedProxy& rec) {
    json::object o;
    // The keys written here are the ones decodeSavedProxy matches.
    o["enable"] = rec.Enable;
    o["had_server"] = rec.HadServer;
    o["server"] = rec.Server;
    o["had_override"] = rec.HadOverride;
    o["override"] = rec.Override;
    o["ours"] = rec.Ours;
    return json::serialize(o);
}

// Keys match regardless of case, unknown keys are skipped and null leaves a default; a wrongly
// typed value rejects the whole record, e.g. {"enable":-1} or {"server":5} gives nothing.
std::optional<savedProxy> decodeSavedProxy(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    savedProxy rec;
    for (const auto& kv : v.as_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        const json::value& val = kv.value();
        if (val.is_null()) continue;  // null leaves a field as it is
        auto text = [&](std::string& field) {
            if (!val.is_string()) return false;
            field.assign(val.as_string().data(), val.as_string().size());
            return true;
        };
        auto flag = [&](bool& field) {
            if (!val.is_bool()) return false;
            field = val.as_bool();
            return true;
        };
        bool ok = true;
        if (equalFold(key, "enable")) {
            if (val.is_uint64())
                rec.Enable = val.as_uint64();
            else if (val.is_int64() && val.as_int64() >= 0)
                rec.Enable = static_cast<uint64_t>(val.as_int64());
            else
                ok = false;
        } else if (equalFold(key, "had_server")) {
            ok = flag(rec.HadServer);
        } else if (equalFold(key, "server")) {
            ok = text(rec.Server);
        } else if (equalFold(key, "had_override")) {
            ok = flag(rec.HadOverride);
        } else if (equalFold(key, "override")) {
            ok = text(rec.Override);
        } else if (equalFold(key, "ours")) {
            ok = text(rec.Ours);
        }
        if (!ok) return std::nullopt;
    }
    return rec;
}

Status systemProxy::setSystemProxy(const std::string& addr) {
    std::lock_guard lock(proxyMu);
    // Only the first call saves: pointing at A and then B and then restoring brings back the
    // setting from before A.
    if (!proxySaved) {
        auto rec = ops_.store->read();
        if (!rec) return std::unexpected(rec.error());
        // Ours records our address so recovery can tell our setting from the user's.
        rec->Ours = addr;
        // The backup is on disk before the first value changes, so a crash at any later
        // point can be repaired at the next start.
        if (auto st = writeBackup(ops_.backupFile, encodeSavedProxy(*rec)); !st)
            return fail("cannot save the current proxy setting: " + st.error().msg);
        proxySaved = *rec;
    }
    // A failure here leaves the saved record in place, so restoreSystemProxy still puts the old
    // setting back.
    return ops_.store->point(addr);
}

void systemProxy::applySavedProxy(const savedProxy& rec) {
    ops_.store->apply(rec);
}

void systemProxy::restoreSystemProxy() {
    std::lock_guard lock(proxyMu);
    // Nothing saved makes this a no-op, so repeated calls do nothing more.
    if (!proxySaved) return;
    applySavedProxy(*proxySaved);
    proxySaved.reset();
    removeBackup(ops_.backupFile);
}

void systemProxy::recoverStaleProxy() {
    std::string text;
    {
        std::ifstream in(ops_.backupFile, std::ios::binary);
        // No file means nothing was left to recover.
        if (!in) return;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // After a read error the file stays for the next start.
        if (in.bad()) return;
    }
    auto rec = decodeSavedProxy(text);
    // A record that cannot be decoded is deleted, not applied.
    if (!rec) {
        removeBackup(ops_.backupFile);
        return;
    }
    auto current = ops_.store->currentServer();
    if (!current) {
        removeBackup(ops_.backupFile);
        return;
    }
    // An empty value matches no record we write (ours is never empty): a setting
    // without a proxy server is the user's, whatever the file says.
    bool stillOurs = !current->empty() && (*current == rec->Ours || current->starts_with("10.73."));
    if (stillOurs) {
        applySavedProxy(*rec);
        logLine("restored the system proxy setting left by a previous run");
    }
    // Once read and judged, the backup is deleted whatever the outcome.
    removeBackup(ops_.backupFile);
}

std::optional<savedProxy> systemProxy::held() {
    std::lock_guard lock(proxyMu);
    // Returns a copy taken under the lock.
    return proxySaved;
}

fs::path proxyBackupPath() {
    return platform::logDir() / "proxy-backup.json";
}

// The function-local statics are built on the first call, and that start-up is thread-safe in
// C++11 and later.
systemProxy& processProxy() {
#ifdef _WIN32
    static registryProxy store(platform::currentUserRegistry(), platform::refreshProxySettings);
#else
    static gnomeProxy store(gnomeProxy::defaultRunner());
#endif
    static systemProxy p({&store, proxyBackupPath()});
    return p;
}

// These free functions forward to the one process instance.
Status setSystemProxy(const std::string& addr) {
    return processProxy().setSystemProxy(addr);
}
void restoreSystemProxy() {
    processProxy().restoreSystemProxy();
}
void recoverStaleProxy() {
    processProxy().recoverStaleProxy();
}

}  // namespace tallwyn
