/*
 * Supplies the tray's Windows system operations: elevation checks, the elevated relaunch, and
 * opening the log folder in the file manager.
 */
#include "app/trayhost.h"
#include "platform/elevation.h"
#include "platform/paths.h"

namespace tallwyn {

void traySystemOps(trayCore& core) {
    core.isElevated = [] { return platform::isElevated(); };
    core.relaunchElevated = [](const std::string& args) {
        return platform::relaunchElevated(args);
    };
    core.openLogFolder = [] { platform::openFolder(platform::logDir()); };
}

}  // namespace tallwyn
