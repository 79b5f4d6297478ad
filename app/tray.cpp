/*
 * The tray menu of the helper. onTrayReady stores the tray, builds every item, installs the
 * page-status callback, starts a refresh every two seconds and starts serving. Clicks go through
 * tasks_.clicks to handleClick, which calls the core_ callbacks directly or on spawned tasks.
 * quit_, guarded by quitMu_ and quitCv_, makes quitTray act only once and lets sessionEnding wait
 * for it. refreshNetMenu and the click paths use tray_, so onTrayReady must run first.
 */
#include "app/tray.h"

#include "common/log.h"
#include "pageserver/constants.h"

namespace tallwyn {

namespace {
const char* const idleText = "Idle - waiting for the Tallwyn page";
const char* const sharePlain = "Share this PC's internet";
}  // namespace

trayMenu::trayMenu(trayCore core, trayTasks tasks, trayStart start)
    : core_(std::move(core)), tasks_(std::move(tasks)), start_(std::move(start)) {
    // The title with the port is built once and heads every tooltip.
    trayTitle_ =
        std::string("Tallwyn Link ") + appVersion + " - port " + std::to_string(start_.port);
}

void trayMenu::onTrayReady(std::shared_ptr<platform::tray> tray) {
    // Stored first, because the status callback and the refresh installed below both use tray_.
    tray_ = std::move(tray);
    auto& t = *tray_;
    t.setIcon(start_.idleIcon);
    t.setTooltip(trayTitle_ + "\n" + idleText);

    statusItem = t.addItem(idleText, "");
    // A display line only: disabled so clicking it does nothing.
    t.setEnabled(statusItem, false);
    t.addSeparator();
    autostartItem = t.addCheckbox("Start with Windows", "Run Tallwyn Link when you sign in",
                                  core_.autostartEnabled());
    t.addSeparator();
    netItem = t.addItem("LoRa network: not joined", "");
    t.setEnabled(netItem, false);
    joinItem =
        t.addItem("Join LoRa network",
                  "Give this PC an address on the LoRa network (asks for administrator rights)");
    leaveItem = t.addItem("Leave LoRa network", "");
    // Leave, share and use stay hidden until a refresh sees an active network.
    t.setVisible(leaveItem, false);
    shareItem = t.addCheckbox(
        sharePlain,
        "Be the LoRa network's internet gateway (very slow link: text-sized traffic only)", false);
    t.setVisible(shareItem, false);
    useItem = t.addCheckbox("Use shared internet",
                            "Route this PC's internet through the LoRa network's gateway", false);
    t.setVisible(useItem, false);
    t.addSeparator();
    logFolderItem = t.addItem("Open log folder", "");
    t.addSeparator();
    quitItem = t.addItem("Quit", "Stop Tallwyn Link");

    // In place before the page server starts, so no page status is lost.
    core_.installStatus([this](const std::string& text, bool active) { showStatus(text, active); });
    // Every two seconds, refreshNetMenu rewrites the network items from a fresh status.
    tasks_.repeat(std::chrono::seconds(2), [this] { refreshNetMenu(); });
    if (start_.join) {
        bool share = start_.share, use = start_.useInternet;
        // The start-up flags are copied into the task, so the join uses them as given at start.
        tasks_.spawn("join", [this, share, use] { core_.joinNetworkWith(share, use); });
    }
    // A server that stops with an error closes the tray.
    core_.serve([this](const Error& e) {
        logLine("server stopped: " + e.msg);
        quitTray();
    });
}

void trayMenu::showStatus(const std::string& text, bool active) {
    logLine("status: " + text);
    if (!tray_) return;
    tray_->setTitle(statusItem, text);
    tray_->setTooltip(trayTitle_ + "\n" + text);
    // The active status shows the active icon; any other status shows the idle icon.
    tray_->setIcon(active ? start_.activeIcon : start_.idleIcon);
}

void trayMenu::refreshNetMenu() {
    netStatus st = core_.netStatusNow();
    auto& t = *tray_;
    if (st.active) {
        t.setTitle(netItem, "LoRa network: " + st.ip + " on " + st.port + " (" +
                                std::to_string(st.tx) + " out, " + std::to_string(st.rx) + " in, " +
                                std::to_string(st.queued) + " queued)");
        t.setVisible(joinItem, false);
        t.setVisible(leaveItem, true);
        t.setVisible(shareItem, true);
        if (st.sharing) {
            t.setChecked(shareItem, true);
            t.setTitle(shareItem, std::string(sharePlain) + " (" + std::to_string(st.share_flows) +
                                      " connections)");
        } else {
            t.setChecked(shareItem, false);
            t.setTitle(shareItem, sharePlain);
        }
        // The use item is shown when this PC already uses a gateway, or when a gateway is heard
        // and this PC is not sharing itself. For example, with gateway "g" heard and sharing off,
        // it is shown unchecked.
        if (st.using_gateway || (!st.gateway.empty() && !st.sharing)) {
            t.setVisible(useItem, true);
            t.setChecked(useItem, st.using_gateway);
            // The whole-route wording is used only when routing is chosen and the PC has its own
            // internet.
            const char* suffix = core_.netUseRoute && st.own_internet
                                     ? " (replaces this PC's internet, ~1 KB/s)"
                                     : " (browser/apps via proxy, ~1 KB/s)";
            t.setTitle(useItem, "Use shared internet via " + st.gateway + suffix);
        } else {
            t.setVisible(useItem, false);
        }
    } else {
        // Shows the last error if there is one, otherwise the plain "not joined" text.
        t.setTitle(netItem, st.error.empty() ? std::string("LoRa network: not joined")
                                             : "LoRa network: " + st.error);
        t.setVisible(joinItem, true);
        t.setVisible(leaveItem, false);
        t.setVisible(shareItem, false);
        t.setVisible(useItem, false);
    }
}

void trayMenu::click(platform::trayItem item) {
    // Clicks are handed to the click workers instead of being handled on the tray's thread.
    tasks_.clicks([this, item] { handleClick(item); });
}

void trayMenu::closeRequested() {
    click(quitItem);
}

// Queues Quit, then blocks until quitTray has run or the limit has passed.
void trayMenu::sessionEnding(std::chrono::milliseconds limit) {
    click(quitItem);
    std::unique_lock lk(quitMu_);
    quitCv_.wait_for(lk, limit, [this] { return quit_.load(); });
}

void trayMenu::handleClick(platform::trayItem item) {
    // After Quit or the elevated relaunch has started, later clicks are dropped.
    if (clicksDone_ || !tray_) return;
    auto& t = *tray_;
    if (item == autostartItem) {
        // The new state is the opposite of the current checkmark. The checkmark changes only if
        // the write succeeds, so a failure leaves the box as it was.
        bool want = !t.checked(autostartItem);
        auto st = core_.setAutostart(want);
        if (!st) {
            logLine("autostart: " + st.error().msg);
            return;
        }
        t.setChecked(autostartItem, want);
    } else if (item == joinItem) {
        joinClick();
    } else if (item == leaveItem) {
        tasks_.spawn("leave", [this] { core_.netLeave("left"); });
    } else if (item == shareItem) {
        switchTask("share internet", shareItem, core_.netSetShare);
    } else if (item == useItem) {
        switchTask("use shared internet", useItem, core_.netSetUse);
    } else if (item == logFolderItem) {
        tasks_.spawn("open log folder", [this] { core_.openLogFolder(); });
    } else if (item == quitItem) {
        // Leaving switches sharing and use off and gives the user's proxy back.
        core_.netLeave("left");
        clicksDone_ = true;
        quitTray();
    }
}

void trayMenu::switchTask(const char* what, platform::trayItem item,
                          const std::function<Status(bool)>& op) {
    // The wanted state is read at click time; the task then runs op with that value. On failure
    // the checkmark is left for the next refresh to correct.
    bool want = !tray_->checked(item);
    std::string name = what;
    tasks_.spawn(name, [this, name, want, op] {
        auto st = op(want);
        if (st) return;
        logLine(name + ": " + st.error().msg);
        // Stays until the next refresh writes the network line again.
        tray_->setTitle(netItem, "LoRa network: " + st.error().msg);
    });
}

void trayMenu::joinClick() {
    if (core_.isElevated()) {
        // Already elevated: joins in place, without sharing or use.
        tasks_.spawn("join", [this] { core_.joinNetworkWith(false, false); });
        return;
    }
    // Only these flags: the new copy takes over this port and joins, nothing more.
    auto st = core_.relaunchElevated("-takeover -join");
    if (!st) {
        logLine("elevation: " + st.error().msg);
        tray_->setTitle(netItem, "LoRa network: administrator rights were not granted");
        return;
    }
    // Frees the port for the elevated copy, which is started with -takeover.
    core_.closeListener();
    clicksDone_ = true;
    quitTray();
}

void trayMenu::quitTray() {
    {
        std::lock_guard lk(quitMu_);
        // Only the first caller goes on. Setting the flag under the mutex keeps sessionEnding's
        // wait from missing the notify.
        if (quit_.exchange(true)) return;
    }
    quitCv_.notify_all();
    // The tray may not be ready yet, so tray_ is checked before quitting it.
    if (tray_) tray_->quit();
}

void trayMenu::onTrayExit() {
    logLine("exiting");
}

}  // namespace tallwyn
