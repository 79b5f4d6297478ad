#include "platform/adapter.h"

#include <thread>

#include "common/log.h"

namespace tallwyn::platform {

namespace {
// With a 500 ms pause after every failed try, including the last, 20 tries wait up to 10 s in all.
constexpr int setAddressAttempts = 20;
// A freshly created adapter takes a moment to appear to netsh.
constexpr std::chrono::milliseconds setAddressPause{500};
constexpr int adapterMTU = 576;
const std::string pingRule = "name=Tallwyn LoRa ping";
}  // namespace

Status configureAdapter(const std::string& name, const std::array<uint8_t, 4>& ip) {
    return configureAdapter(name, ip, runHidden,
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Status configureAdapter(const std::string& name, const std::array<uint8_t, 4>& ip,
                        const runHiddenFn& run,
                        const std::function<void(std::chrono::milliseconds)>& pause) {
    std::string addr = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                       std::to_string(ip[2]) + "." + std::to_string(ip[3]);

    // Holds only the last try's error; earlier ones are overwritten.
    std::string lastErr;
    bool addressSet = false;
    for (int attempt = 0; attempt < setAddressAttempts; ++attempt) {
        auto r = run("netsh", {"interface", "ipv4", "set", "address", "name=" + name,
                               "source=static", "address=" + addr, "mask=255.255.0.0"});
        if (r.status) {
            addressSet = true;
            break;
        }
        lastErr = "netsh set address: " + r.status.error().msg + ": " + r.output;
        pause(setAddressPause);
    }
    if (!addressSet) return fail(lastErr);

    auto mtu = run("netsh", {"interface", "ipv4", "set", "subinterface", name,
                             "mtu=" + std::to_string(adapterMTU), "store=active"});
    if (!mtu.status) logLine("netsh mtu: " + mtu.status.error().msg + ": " + mtu.output);

    // The rule is added only when showing it by name fails, so a rule left from an earlier run is
    // not added again.
    auto show = run("netsh", {"advfirewall", "firewall", "show", "rule", pingRule});
    if (!show.status) {
        auto add = run("netsh", {"advfirewall", "firewall", "add", "rule", pingRule, "dir=in",
                                 "action=allow", "protocol=icmpv4:8,any", "remoteip=10.73.0.0/16"});
        if (!add.status) logLine("firewall rule: " + add.status.error().msg + ": " + add.output);
    }
    return {};
}

}  // namespace tallwyn::platform
