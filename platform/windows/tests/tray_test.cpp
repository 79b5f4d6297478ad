// The notification-area tray: what the shell is given, the menu a right click builds, and
// the messages other programs send to the tray's window.
#include "platform/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/icon.h"
#include "platform/windows/tray.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {
namespace {

// Clicks and close requests as the tray's thread delivers them.
struct events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;

    void add(std::string e) {
        std::lock_guard lk(mu);
        seen.push_back(std::move(e));
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
};

TEST(Tray, MenuTooltipClicksAndQuit) {
    events ev;
    std::promise<std::shared_ptr<tray>> ready;
    int exits = 0;
    std::vector<trayItem> ids;
    trayHandlers h;
    h.onReady = [&](std::shared_ptr<tray> t) {
        t->setIcon(makeIcon(34, 168, 85));
        t->setTooltip("Tallwyn Link 1.4.0 - port 47321\nIdle - waiting for the Tallwyn page");
        ids.push_back(t->addItem("Idle - waiting", ""));
        t->setEnabled(ids.back(), false);
        ids.push_back(t->addSeparator());
        ids.push_back(t->addCheckbox("Start with Windows", "Run it", true));
        ids.push_back(t->addItem("Join LoRa network", "tip"));
        ids.push_back(t->addItem("Leave LoRa network", ""));
        t->setVisible(ids.back(), false);
        ids.push_back(t->addCheckbox("Share this PC's internet", "tip", false));
        ids.push_back(t->addItem("Quit", "Stop"));
        ready.set_value(t);
    };
    h.onClick = [&](trayItem i) { ev.add("click " + std::to_string(i)); };
    h.onCloseRequest = [&] { ev.add("close"); };
    h.onSessionEnd = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ev.add("session end");
    };
    h.onExit = [&] { exits++; };
    Status ran;
    std::thread loop([&] { ran = runTray(h); });

    auto fut = ready.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto t = fut.get();
    HWND w = FindWindowW(win::widen(trayWindowClass).c_str(), nullptr);
    ASSERT_NE(w, nullptr);

    // Changes from another thread; the leave item appears in its place, share is retitled.
    t->setVisible(ids[4], true);
    t->setChecked(ids[5], true);
    t->setTitle(ids[5], "Share this PC's internet (2 connections)");
    t->setVisible(ids[3], false);
    const std::string tip =
        "Tallwyn Link 1.4.0 - port 47321\nCOM3 -> a.example.org, COM7 -> localhost:8080";
    t->setTooltip(tip);
    EXPECT_TRUE(t->checked(ids[5]));

    auto v = win::readTray(w);
    EXPECT_TRUE(v.iconAdded);
    EXPECT_EQ(v.tooltip, tip);
    struct line {
        bool separator;
        std::string title;
        bool checked, disabled;
    };
    const line want[] = {
        {false, "Idle - waiting", false, true},
        {true, "", false, false},
        {false, "Start with Windows", true, false},
        {false, "Leave LoRa network", false, false},
        {false, "Share this PC's internet (2 connections)", true, false},
        {false, "Quit", false, false},
    };
    ASSERT_EQ(v.menu.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.menu[i].separator, want[i].separator);
        if (want[i].separator) continue;
        EXPECT_EQ(v.menu[i].title, want[i].title);
        EXPECT_EQ(v.menu[i].checked, want[i].checked);
        EXPECT_EQ(v.menu[i].disabled, want[i].disabled);
    }

    // The shell keeps 127 characters of a tooltip; a longer one is cut, not refused.
    t->setTooltip(std::string(200, 'x'));
    EXPECT_EQ(win::readTray(w).tooltip, std::string(127, 'x'));

    // A menu command reaches the owner as a click on its entry; hidden and disabled
    // entries take none.
    PostMessageW(w, WM_COMMAND, v.menu[3].command, 0);      // leave
    PostMessageW(w, WM_COMMAND, v.menu[0].command, 0);      // disabled status line
    PostMessageW(w, WM_COMMAND, v.menu[3].command - 1, 0);  // the hidden join item
    PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(ev.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lk(ev.mu);
        EXPECT_THAT(ev.seen, ::testing::ElementsAre("click " + std::to_string(ids[4]), "close"));
    }
    // The session's end waits for the owner: the system ends the process right after.
    EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(w, WM_ENDSESSION, TRUE, 0);
    {
        std::lock_guard lk(ev.mu);
        EXPECT_EQ(ev.seen.back(), "session end");
    }
    // WM_CLOSE alone does not end the tray; quit does, once, from any thread.
    EXPECT_TRUE(IsWindow(w));
    t->quit();
    t->quit();
    loop.join();
    EXPECT_TRUE(ran) << ran.error().msg;
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(IsWindow(w));
    // After the end the held tray takes calls and does nothing.
    t->setTooltip("late");
    t->setTitle(ids[6], "late");
    t->quit();
}

}  // namespace
}  // namespace tallwyn::platform
