#include "app/trayhost.h"

namespace tallwyn {

// Linux has no tray (runTray fails before any click), so these are never reached; they
// answer plainly rather than pretend.
void traySystemOps(trayCore& core) {
    core.isElevated = [] { return false; };
    core.relaunchElevated = [](const std::string&) -> Status {
        return fail("relaunching is not available without a tray");
    };
    core.openLogFolder = [] {};
}

}  // namespace tallwyn
