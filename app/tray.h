#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "pageserver/netstatus.h"
#include "platform/tray.h"

namespace tallwyn {

// What the tray asks of the rest of the helper. Each operation may block; the tray calls
// them from its tasks, never from the tray's own thread.
struct trayCore {
    std::function<netStatus()> netStatusNow;
    bool netUseRoute = false;
    // The join flow with sharing and using as the command line asked.
    std::function<void(bool share, bool use)> joinNetworkWith;
    std::function<void(const std::string& reason)> netLeave;
    std::function<Status(bool on)> netSetShare;
    std::function<Status(bool on)> netSetUse;
    std::function<bool()> isElevated;
    std::function<Status(const std::string& args)> relaunchElevated;
    // Frees the local port for a relaunched copy.
    std::function<void()> closeListener;
    std::function<void()> openLogFolder;
    std::function<bool()> autostartEnabled;
    std::function<Status(bool on)> setAutostart;
    // Replaces the server's page status callback.
    std::function<void(std::function<void(const std::string&, bool)>)> installStatus;
    // Starts serving pages on the listener; `stopped` is called with the error that ended
    // serving.
    std::function<void(std::function<void(const Error&)> stopped)> serve;
};

// How the tray's work runs.
struct trayTasks {
    // Runs `job` on a task of its own; `what` names it in the log when it fails.
    std::function<void(const std::string& what, std::function<void()> job)> spawn;
    // Runs `pass` at once and again after each pause of `pause`, for as long as the process
    // lives.
    std::function<void(std::chrono::milliseconds pause, std::function<void()> pass)> repeat;
    // Runs click handlers one after the other, in the order the clicks came.
    std::function<void(std::function<void()> handler)> clicks;
};

// What the entry hands to the tray when it starts.
struct trayStart {
    std::vector<uint8_t> idleIcon, activeIcon;
    int port = 0;
    bool join = false, share = false, useInternet = false;
};

// The tray's menu, status display and clicks.
class trayMenu {
  public:
    trayMenu(trayCore core, trayTasks tasks, trayStart start);

    // The tray exists: builds the menu, shows the status, starts refreshing, joining (when
    // asked), serving and taking clicks. Returns at once.
    void onTrayReady(std::shared_ptr<platform::tray> tray);
    // A click as the tray delivers it, on the tray's thread: handled on the click task.
    void click(platform::trayItem item);
    // Another program asked the helper to close: handled as a click on Quit.
    void closeRequested();
    // The session is ending: Quit, and wait (at most `limit`) until it has left the
    // network, because the process is ended right after.
    void sessionEnding(std::chrono::milliseconds limit = std::chrono::milliseconds(4500));
    void onTrayExit();

    void showStatus(const std::string& text, bool active);
    // One pass of the network menu.
    void refreshNetMenu();
    void handleClick(platform::trayItem item);
    // Ends the tray; only the first call does anything.
    void quitTray();

    const std::string& title() const { return trayTitle_; }

    // The menu's entries, in the menu's order.
    platform::trayItem statusItem = -1, autostartItem = -1, netItem = -1, joinItem = -1,
                       leaveItem = -1, shareItem = -1, useItem = -1, logFolderItem = -1,
                       quitItem = -1;

  private:
    void joinClick();
    void switchTask(const char* what, platform::trayItem item,
                    const std::function<Status(bool)>& op);

    trayCore core_;
    trayTasks tasks_;
    trayStart start_;
    std::string trayTitle_;
    std::shared_ptr<platform::tray> tray_;
    std::mutex quitMu_;
    std::condition_variable quitCv_;
    std::atomic<bool> quit_{false};
    // Set once the click task stops waiting for clicks (Quit, a relaunch).
    std::atomic<bool> clicksDone_{false};
};

}  // namespace tallwyn
