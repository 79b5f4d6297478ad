/*
 * Windows entry points for autostart, which bind the registry overloads to the current user's
 * registry and this executable's path.
 */
#include "app/autostart.h"
#include "platform/exepath.h"

namespace tallwyn {

bool autostartEnabled() {
    return autostartEnabled(platform::currentUserRegistry());
}

Status setAutostart(bool on) {
    return setAutostart(on, platform::currentUserRegistry(), platform::executablePath);
}

}  // namespace tallwyn
