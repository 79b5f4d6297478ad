#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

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

// Where the current user's proxy setting lives. The saved record, its backup file and the
// repair at start-up are the same whichever store holds the setting.
class proxyStore {
  public:
    virtual ~proxyStore() = default;
    // The user's setting as a record (Ours left empty); the error is the user's message.
    virtual Result<savedProxy> read() = 0;
    // Points the setting at addr (host:port) with the bypass list.
    virtual Status point(const std::string& addr) = 0;
    // Writes a record back; failures are ignored.
    virtual void apply(const savedProxy& rec) = 0;
    // The proxy server now set, in the form of a record's Ours ("" when none); nothing when
    // the setting cannot be read.
    virtual std::optional<std::string> currentServer() = 0;
};

// The system proxy setting of the current user, with the saved copy and its backup file.
class systemProxy {
  public:
    struct ops {
        proxyStore* store;
        std::filesystem::path backupFile;  // proxy-backup.json in the log folder
    };
    explicit systemProxy(ops o) : ops_(std::move(o)) {}

    // Points the setting at `addr` (host:port), saving the user's own first.
    Status setSystemProxy(const std::string& addr);
    // Writes `rec` back; reports nothing.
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

// The process-wide setting: the registry and WinINet on Windows, the desktop's settings
// elsewhere, and the log folder's backup. These block while the store is asked.
systemProxy& processProxy();
Status setSystemProxy(const std::string& addr);
void restoreSystemProxy();
void recoverStaleProxy();

}  // namespace tallwyn
