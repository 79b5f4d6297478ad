/*
 * Keeps the current user's Windows proxy setting as the ProxyEnable, ProxyServer and ProxyOverride
 * values under the Internet Settings key, opening the key anew for each call. After point and
 * apply the refresh callback runs, so running programs pick up the change.
 */
#include "sharing/sysproxy_registry.h"

namespace tallwyn {

namespace {
const std::string settingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

Result<savedProxy> registryProxy::read() {
    auto key = reg_.open(settingsKey, platform::keyQueryValue | platform::keySetValue);
    if (!key) return fail("proxy settings: " + key.error().msg);
    auto& k = **key;
    savedProxy rec;
    // A missing ProxyEnable reads as 0; a missing ProxyServer or ProxyOverride leaves its Had flag
    // false, so apply deletes it again instead of writing an empty string.
    rec.Enable = k.readInteger("ProxyEnable").value_or(0);
    if (auto s = k.readString("ProxyServer")) {
        rec.HadServer = true;
        rec.Server = *s;
    }
    if (auto s = k.readString("ProxyOverride")) {
        rec.HadOverride = true;
        rec.Override = *s;
    }
    return rec;
}

Status registryProxy::point(const std::string& addr) {
    auto key = reg_.open(settingsKey, platform::keyQueryValue | platform::keySetValue);
    if (!key) return fail("proxy settings: " + key.error().msg);
    auto& k = **key;
    // A failed server write ends the call before ProxyEnable is set, so the proxy is not turned
    // on; a failed bypass write is ignored.
    if (auto st = k.writeString("ProxyServer", addr); !st) return st;
    (void)k.writeString("ProxyOverride", proxyBypass);
    // The enable flag is written last, after the server and bypass are in place, and refresh_ runs
    // only once all three writes have gone through.
    if (auto st = k.writeDword("ProxyEnable", 1); !st) return st;
    refresh_();
    return {};
}

void registryProxy::apply(const savedProxy& rec) {
    auto key = reg_.open(settingsKey, platform::keySetValue);
    if (!key) return;
    auto& k = **key;
    (void)k.writeDword("ProxyEnable", static_cast<uint32_t>(rec.Enable));
    if (rec.HadServer)
        (void)k.writeString("ProxyServer", rec.Server);
    else
        (void)k.deleteValue("ProxyServer");
    if (rec.HadOverride)
        (void)k.writeString("ProxyOverride", rec.Override);
    else
        (void)k.deleteValue("ProxyOverride");
    refresh_();
}

std::optional<std::string> registryProxy::currentServer() {
    auto key = reg_.open(settingsKey, platform::keyQueryValue);
    if (!key) return std::nullopt;
    // A missing ProxyServer gives "", the same as no server, while a key that cannot be opened
    // gives none.
    return (*key)->readString("ProxyServer").value_or("");
}

}  // namespace tallwyn
