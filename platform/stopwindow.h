#pragma once

// Windows tells windows, not windowless programs, that the user's session is ending, and
// other programs (the installer) ask a running helper to close through its window. A
// helper that runs without a tray keeps a hidden window of the tray's class for both.
// Windows only; elsewhere signals do this work.

#include <functional>
#include <memory>

#include "common/error.h"

namespace tallwyn::platform {

class stopWindow {
  public:
    virtual ~stopWindow() = default;
};

// Opens the window on a thread of its own. onClose runs when another program asks the
// helper to close, and must return quickly; onSessionEnd runs when the session ends, and
// the system ends the process as soon as it returns.
Result<std::unique_ptr<stopWindow>> openStopWindow(std::function<void()> onClose,
                                                   std::function<void()> onSessionEnd);

}  // namespace tallwyn::platform
