#pragma once

// The Win32 tray's view of itself, for the platform tests: what the shell was last given
// and the menu exactly as a right click builds it.

#include <windows.h>

#include <string>
#include <vector>

namespace tallwyn::platform::win {

struct trayMenuLine {
    bool separator = false;
    std::string title;
    bool checked = false;
    bool disabled = false;
    UINT command = 0;
};

struct trayView {
    HWND window = nullptr;
    bool iconAdded = false;  // the shell accepted the icon
    std::string tooltip;     // as handed to the shell (cut to its limit)
    std::vector<trayMenuLine> menu;
};

// Reads the view of the tray whose hidden window is `window` (in this process).
trayView readTray(HWND window);

}  // namespace tallwyn::platform::win
