#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/registry.h"

namespace tallwyn {

// The user's own proxy setting, as it was before Tallwyn Link pointed it at a gateway.
struct savedProxy {
    uint64_t Enable = 0;
    bool HadServer = false;
    std::string Server;
    bool HadOverride = false;
    std::string Override;
    std::string Ours;  // the "ProxyServer" text written over the user's setting
};

// The backup file's text: one compact JSON object, keys in field order, no line end.
std::string encodeSavedProxy(const savedProxy& rec);
// Keys match in any letter case, unknown keys are ignored, missing ones stay empty;
// none when the text is not such an object or a value has the wrong type.
std::optional<savedProxy> decodeSavedProxy(std::string_view text);

// Addresses that stay direct while the gateway's proxy is set.
inline constexpr const char* proxyBypass = "<local>;10.73.*;localhost;127.*";

// The system proxy setting of the current user, with the saved copy and its backup file.
class systemProxy {
  public:
    struct ops {
        platform::registry* reg;           // HKEY_CURRENT_USER
        std::function<void()> refresh;     // tells running applications
        std::filesystem::path backupFile;  // proxy-backup.json in the log folder
    };
    explicit systemProxy(ops o) : ops_(std::move(o)) {}

    // Points the setting at `addr` (host:port), saving the user's own first.
    Status setSystemProxy(const std::string& addr);
    // Writes `rec` back into the registry; reports nothing.
    void applySavedProxy(const savedProxy& rec);
    // Gives the user's setting back if it was changed since start-up or the last restore.
    void restoreSystemProxy();
    // At start-up: repairs a setting that an earlier run left pointing at the network.
    void recoverStaleProxy();

    std::optional<savedProxy> held();

  private:
    ops ops_;
    std::mutex proxyMu;
    std::optional<savedProxy> proxySaved;
};

std::filesystem::path proxyBackupPath();

// The process-wide setting: the real registry, WinINet, and the log folder's backup.
systemProxy& processProxy();
Status setSystemProxy(const std::string& addr);
void restoreSystemProxy();
void recoverStaleProxy();

}  // namespace tallwyn
