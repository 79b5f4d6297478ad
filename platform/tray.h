#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallwyn::platform {

// An entry of the tray's menu, numbered in the order it was added (separators included).
using trayItem = int;

// The notification-area icon and its menu. Every operation may be called from any thread;
// the tray applies it on its own thread.
class tray {
  public:
    virtual ~tray() = default;

    // The icon, as the bytes of an ICO file.
    virtual void setIcon(const std::vector<uint8_t>& ico) = 0;
    virtual void setTooltip(const std::string& text) = 0;

    virtual trayItem addItem(const std::string& title, const std::string& tooltip) = 0;
    virtual trayItem addCheckbox(const std::string& title, const std::string& tooltip,
                                 bool checked) = 0;
    virtual trayItem addSeparator() = 0;

    virtual void setTitle(trayItem item, const std::string& title) = 0;
    virtual void setEnabled(trayItem item, bool enabled) = 0;
    virtual void setVisible(trayItem item, bool visible) = 0;
    virtual void setChecked(trayItem item, bool checked) = 0;
    virtual bool checked(trayItem item) = 0;

    // Ends the tray; later calls do nothing.
    virtual void quit() = 0;
};

// What the tray calls. Each runs on the tray's own thread and must return quickly: work
// for the core is posted to it, never done here.
struct trayHandlers {
    // Once the icon exists. The tray object stays valid for as long as it is held, after
    // the end of the tray too (its operations then do nothing).
    std::function<void(std::shared_ptr<tray>)> onReady;
    // A click on a menu entry.
    std::function<void(trayItem)> onClick;
    // Another program asked the tray to close (an uninstaller, for one); the owner decides
    // how to quit.
    std::function<void()> onCloseRequest;
    // The user's session is ending (log-off, shutdown). The system ends the process as
    // soon as this returns, so unlike the others it returns only when the owner is ready
    // for that, within a few seconds.
    std::function<void()> onSessionEnd;
    // The tray has ended; called once, before runTray returns.
    std::function<void()> onExit;
};

// Shows the tray icon and runs its message loop on the calling thread until quit. Fails at
// once, without calling any handler, where the system has no tray.
Status runTray(const trayHandlers& handlers);

// The class name of the tray's hidden window, by which other programs find a running
// helper (the uninstaller sends it WM_CLOSE).
inline constexpr const char* trayWindowClass = "TallwynLinkTray";

}  // namespace tallwyn::platform
