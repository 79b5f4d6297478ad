#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runhidden.h"
#include "sharing/sysproxy.h"

namespace tallwyn {

// The desktop's proxy setting on Linux: GNOME's org.gnome.system.proxy, changed through the
// gsettings program so that the desktop and its applications follow at once.
//
// The user's values travel in the same record as on Windows: Enable holds the mode (0 none,
// 1 manual, 2 automatic), Server the HTTP and HTTPS proxies in the Windows per-protocol form
// "http=host:port;https=host:port", Override the hosts that bypass the proxy separated by
// ";". Hosts are percent-escaped where they hold "%", ";" or "=", so every value comes back
// exactly.
class gnomeProxy : public proxyStore {
  public:
    explicit gnomeProxy(platform::runHiddenFn run) : run_(std::move(run)) {}

    Result<savedProxy> read() override;
    Status point(const std::string& addr) override;
    void apply(const savedProxy& rec) override;
    std::optional<std::string> currentServer() override;

    // The console runner this system offers.
    static platform::runHiddenFn defaultRunner();

  private:
    struct values {
        std::string mode;
        std::string httpHost, httpsHost;
        int httpPort = 0, httpsPort = 0;
        std::vector<std::string> ignoreHosts;
    };
    Result<values> readValues();
    Status set(const std::string& schema, const std::string& key, const std::string& value);
    void reset(const std::string& schema, const std::string& key);

    platform::runHiddenFn run_;
};

// The GVariant text forms gsettings reads and prints.
std::string gvariantString(std::string_view s);
std::string gvariantStringList(const std::vector<std::string>& list);
std::optional<std::string> parseGVariantString(std::string_view text);
std::optional<std::vector<std::string>> parseGVariantStringList(std::string_view text);

}  // namespace tallwyn
