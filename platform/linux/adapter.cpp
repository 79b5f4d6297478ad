#include "platform/adapter.h"

#include <thread>

#include "common/log.h"

namespace tallwyn::platform {

namespace {
constexpr int setAddressAttempts = 20;
constexpr std::chrono::milliseconds setAddressPause{500};
constexpr int adapterMTU = 576;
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

    // "replace" rather than "add", so a retry after a half-done attempt still succeeds.
    std::string lastErr;
    bool addressSet = false;
    for (int attempt = 0; attempt < setAddressAttempts; ++attempt) {
        auto r = run("ip", {"address", "replace", addr + "/16", "dev", name});
        if (r.status) {
            addressSet = true;
            break;
        }
        lastErr = "ip set address: " + r.status.error().msg + ": " + r.output;
        pause(setAddressPause);
    }
    if (!addressSet) return fail(lastErr);

    // Every frame costs airtime: with IPv6 on, the link would send router solicitations
    // and multicast reports by itself. It has to be off before the link comes up,
    // and before the MTU drops below IPv6's minimum, which takes its settings away.
    auto ipv6 = run("sysctl", {"-q", "-w", "net/ipv6/conf/" + name + "/disable_ipv6=1"});
    if (!ipv6.status) logLine("ipv6 off: " + ipv6.status.error().msg + ": " + ipv6.output);

    auto mtu = run("ip", {"link", "set", "dev", name, "mtu", std::to_string(adapterMTU)});
    if (!mtu.status) logLine("ip mtu: " + mtu.status.error().msg + ": " + mtu.output);

    // Without multicast nothing on this machine (mDNS responders and the like) adopts
    // the link for its own announcements.
    auto up = run("ip", {"link", "set", "dev", name, "multicast", "off", "up"});
    if (!up.status) return fail("ip link up: " + up.status.error().msg + ": " + up.output);
    return {};
}

}  // namespace tallwyn::platform
