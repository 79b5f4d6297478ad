#include "app/trayhost.h"
#include "platform/elevation.h"

namespace tallwyn {

void traySystemOps(trayCore& core) {
    core.isElevated = [] { return platform::isElevated(); };
    core.relaunchElevated = [](const std::string& args) {
        return platform::relaunchElevated(args);
    };
    // Linux has no tray yet (runTray fails before any click), so no file manager is asked.
    core.openLogFolder = [] {};
}

}  // namespace tallwyn
