/*
 * Linux entry points for autostart: they find the XDG entry path, then hand it with this
 * executable's path to the overloads that take a path.
 */
#include "app/autostart.h"
#include "platform/exepath.h"

namespace tallwyn {

bool autostartEnabled() {
    auto entry = autostartEntry();
    // An entry path that cannot be found reads as off, not as an error.
    return entry && autostartEnabled(*entry);
}

Status setAutostart(bool on) {
    auto entry = autostartEntry();
    // Without a home folder there is nowhere to write, so the path error is returned unchanged.
    if (!entry) return std::unexpected(entry.error());
    return setAutostart(on, *entry, platform::executablePath);
}

}  // namespace tallwyn
