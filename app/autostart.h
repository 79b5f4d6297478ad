#pragma once

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "platform/registry.h"

namespace tallwyn {

using exePathFn = std::function<Result<std::filesystem::path>()>;

// Whether the session starts Tallwyn Link at sign-in: the current user's Run value on
// Windows, an XDG autostart entry elsewhere. Any failure reads as off.
bool autostartEnabled();
// Switches that on or off for this executable.
Status setAutostart(bool on);

// Windows: the Run value "TallwynLink" with the quoted path of this executable.
bool autostartEnabled(platform::registry& reg);
Status setAutostart(bool on, platform::registry& reg, const exePathFn& exePath);

// Linux: the entry "tallwyn-link.desktop" in the autostart folder of $XDG_CONFIG_HOME
// (default ~/.config), which starts this executable without a tray.
Result<std::filesystem::path> autostartEntry();
bool autostartEnabled(const std::filesystem::path& entry);
Status setAutostart(bool on, const std::filesystem::path& entry, const exePathFn& exePath);
// The entry's text for an executable.
std::string autostartDesktopEntry(const std::filesystem::path& exe);

}  // namespace tallwyn
