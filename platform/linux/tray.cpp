/*
 * Linux has no tray here: runTray always fails.
 */
#include "platform/tray.h"

namespace tallwyn::platform {

Status runTray(const trayHandlers&) {
    return fail("no tray available");
}

}  // namespace tallwyn::platform
