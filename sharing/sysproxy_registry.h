#pragma once

#include <functional>

#include "platform/registry.h"
#include "sharing/sysproxy.h"

namespace tallwyn {

// The Windows proxy setting: three values under the current user's Internet Settings key,
// and WinINet told after every change so that running applications follow at once.
class registryProxy : public proxyStore {
  public:
    registryProxy(platform::registry& reg, std::function<void()> refresh)
        : reg_(reg), refresh_(std::move(refresh)) {}

    Result<savedProxy> read() override;
    Status point(const std::string& addr) override;
    void apply(const savedProxy& rec) override;
    std::optional<std::string> currentServer() override;

  private:
    platform::registry& reg_;
    std::function<void()> refresh_;
};

}  // namespace tallwyn
