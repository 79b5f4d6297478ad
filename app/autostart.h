#pragma once

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "platform/registry.h"

namespace tallwyn {

// Whether Windows starts Tallwyn Link at sign-in (the current user's Run value). Any
// failure reads as off.
bool autostartEnabled();
bool autostartEnabled(platform::registry& reg);

// Writes the Run value with the quoted path of this executable, or removes it.
Status setAutostart(bool on);
Status setAutostart(bool on, platform::registry& reg,
                    const std::function<Result<std::filesystem::path>()>& exePath);

}  // namespace tallwyn
