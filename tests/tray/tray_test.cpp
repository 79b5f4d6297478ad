/*
 * Drives trayMenu through fakes: fakeCore answers the core's questions with values the test sets
 * and records each action as a string, manualTasks queues spawned jobs until runAll() and keeps
 * the repeating refresh for refresh() to run, and recordingTray keeps the menu that was built.
 * start() builds a trayMenu and calls onTrayReady, which lays out the menu, installs the status
 * display and starts serving. Tests then click items, run queued jobs or feed network status, and
 * check titles, ticks, visibility, recorded calls, quits and the captured log.
 */
#include "app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "app/icon.h"
#include "pageserver/server.h"
#include "support/logcapture.h"
#include "tray/recordingtray.h"

namespace tallwyn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::recordingTray;

const std::string idle = "Idle - waiting for the Tallwyn page";
// Appended to the Use shared internet title when traffic goes through the proxy: outside route
// mode, and in route mode when the PC has no internet of its own.
const std::string proxySuffix = " (browser/apps via proxy, ~1 KB/s)";
// Appended instead in route mode while the PC has its own internet.
const std::string routeSuffix = " (replaces this PC's internet, ~1 KB/s)";

// The core as the tray sees it: answers set by the test, calls recorded in order.
struct fakeCore {
    netStatus status;
    bool elevated = false;
    bool autostartOn = false;
    // A default Status is taken as success by these tests; set one with fail() to make the
    // matching call report that error.
    Status autostartResult;
    Status relaunchResult;
    Status shareResult, useResult;
    // Each action as text, e.g. joinNetworkWith(true, false) is recorded as "joinWith 10".
    std::vector<std::string> calls;
    // Kept from installStatus so a test can hand the tray's status callback to a real server.
    std::function<void(const std::string&, bool)> statusFn;
    // Kept from serve so a test can make serving stop with an error of its choice.
    std::function<void(const Error&)> serveStopped;

    // Every lambda captures this, so the trayCore keeps talking to this very object; assigning a
    // fresh fakeCore into it, as JoinClick does, resets answers and calls without breaking the
    // link.
    trayCore make(bool route) {
        trayCore c;
        c.netUseRoute = route;
        c.netStatusNow = [this] { return status; };
        c.joinNetworkWith = [this](bool share, bool use) {
            calls.push_back("joinWith " + std::to_string(share) + std::to_string(use));
        };
        c.netLeave = [this](const std::string& reason) { calls.push_back("leave " + reason); };
        c.netSetShare = [this](bool on) {
            calls.push_back("share " + std::to_string(on));
            return shareResult;
        };
        c.netSetUse = [this](bool on) {
            calls.push_back("use " + std::to_string(on));
            return useResult;
        };
        c.isElevated = [this] { return elevated; };
        c.relaunchElevated = [this](const std::string& args) {
            calls.push_back("relaunch " + args);
            return relaunchResult;
        };
        c.closeListener = [this] { calls.push_back("closeListener"); };
        c.openLogFolder = [this] { calls.push_back("openLogFolder"); };
        c.autostartEnabled = [this] { return autostartOn; };
        c.setAutostart = [this](bool on) {
            calls.push_back("setAutostart " + std::to_string(on));
            return autostartResult;
        };
        c.installStatus = [this](std::function<void(const std::string&, bool)> f) {
            calls.push_back("installStatus");
            statusFn = std::move(f);
        };
        c.serve = [this](std::function<void(const Error&)> stopped) {
            calls.push_back("serve");
            serveStopped = std::move(stopped);
        };
        return c;
    }
};

// Tasks run when the test says so; clicks run at once, in order.
struct manualTasks {
    std::vector<std::pair<std::string, std::function<void()>>> spawned;
    std::chrono::milliseconds pause{0};
    // The repeating job, run once per refresh() call instead of on a timer.
    std::function<void()> pass;

    trayTasks make() {
        trayTasks t;
        t.spawn = [this](const std::string& what, std::function<void()> job) {
            spawned.emplace_back(what, std::move(job));
        };
        t.repeat = [this](std::chrono::milliseconds p, std::function<void()> f) {
            pause = p;
            pass = std::move(f);
        };
        // Clicks run inline on the calling thread, so a click's direct effects are visible as soon
        // as click() returns.
        t.clicks = [](std::function<void()> h) { h(); };
        return t;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : spawned) out.push_back(s.first);
        return out;
    }
    void runAll() {
        // Moving the list out first means jobs queued while these run wait for the next runAll();
        // clear() makes the moved-from list surely empty.
        auto jobs = std::move(spawned);
        spawned.clear();
        for (auto& j : jobs) j.second();
    }
};

class Tray : public ::testing::Test {
  protected:
    void start(trayStart st = {}, bool route = false) {
        // Missing icons default to the grey idle and green active pictures, and port 0 to 47321,
        // the values the expected tooltips use.
        if (st.idleIcon.empty()) st.idleIcon = makeIcon(128, 136, 144);
        if (st.activeIcon.empty()) st.activeIcon = makeIcon(34, 168, 85);
        if (st.port == 0) st.port = 47321;
        menu = std::make_unique<trayMenu>(core.make(route), tasks.make(), st);
        // onTrayReady builds the menu on the current tray, so tests that want a clean tray replace
        // it before calling start().
        menu->onTrayReady(tray);
    }
    // One refresh pass, as the repeating task runs it.
    void refresh(const netStatus& s) {
        core.status = s;
        // Needs start() first, since pass stays empty until the menu registers its repeating job.
        tasks.pass();
    }
    recordingTray::entry item(platform::trayItem i) { return tray->get(i); }

    // Declared first, so it is destroyed last and the logger still has its file while the menu is
    // torn down.
    testing::logCapture log;
    fakeCore core;
    manualTasks tasks;
    std::shared_ptr<recordingTray> tray = std::make_shared<recordingTray>();
    std::unique_ptr<trayMenu> menu;
};

TEST_F(Tray, ReadyBuildsTheMenuThenServes) {
    core.autostartOn = true;
    start();
    using E = recordingTray::entry;
    struct want {
        E::kind_t kind;
        std::string title, tooltip;
        bool checked, enabled, visible;
    };
    // Expected entries in order: status line, autostart box, network section, log folder and Quit,
    // with separators between; the status and network lines are disabled, and Leave, Share and Use
    // stay hidden until joined.
    const want table[] = {
        {E::item, idle, "", false, false, true},
        {E::separator, "", "", false, true, true},
        {E::checkbox, "Start with Windows", "Run Tallwyn Link when you sign in", true, true, true},
        {E::separator, "", "", false, true, true},
        {E::item, "LoRa network: not joined", "", false, false, true},
        {E::item, "Join LoRa network",
         "Give this PC an address on the LoRa network (asks for administrator rights)", false, true,
         true},
        {E::item, "Leave LoRa network", "", false, true, false},
        {E::checkbox, "Share this PC's internet",
         "Be the LoRa network's internet gateway (very slow link: text-sized traffic only)", false,
         true, false},
        {E::checkbox, "Use shared internet",
         "Route this PC's internet through the LoRa network's gateway", false, true, false},
        {E::separator, "", "", false, true, true},
        {E::item, "Open log folder", "", false, true, true},
        {E::separator, "", "", false, true, true},
        {E::item, "Quit", "Stop Tallwyn Link", false, true, true},
    };
    ASSERT_EQ(tray->entries.size(), std::size(table));
    for (size_t i = 0; i < std::size(table); i++) {
        const auto& e = tray->entries[i];
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(e.kind, table[i].kind);
        EXPECT_EQ(e.title, table[i].title);
        EXPECT_EQ(e.tooltip, table[i].tooltip);
        EXPECT_EQ(e.checked, table[i].checked);
        EXPECT_EQ(e.enabled, table[i].enabled);
        EXPECT_EQ(e.visible, table[i].visible);
    }
    // Quit is the thirteenth entry, so its handle is index 12.
    EXPECT_EQ(menu->quitItem, 12);
    EXPECT_EQ(tray->icon, makeIcon(128, 136, 144));
    // The tooltip is the title line with the port, then the status text on a second line.
    EXPECT_EQ(tray->tooltip, std::string("Tallwyn Link ") + appVersion + " - port 47321\n" + idle);
    // The status display is in place before the page server starts.
    EXPECT_THAT(core.calls, ElementsAre("installStatus", "serve"));
    // The refresh repeats every two seconds, and without the join flag nothing is spawned.
    EXPECT_EQ(tasks.pause, std::chrono::milliseconds(2000));
    EXPECT_TRUE(tasks.spawned.empty());
}

TEST_F(Tray, JoinFlagStartsTheJoinWithTheFlags) {
    trayStart st;
    st.join = true;
    st.share = true;
    st.port = 47323;
    start(st);
    // The join flag makes start spawn a single job named join; the core is only called once it
    // runs.
    EXPECT_THAT(tasks.names(), ElementsAre("join"));
    tasks.runAll();
    // The share and use flags reach the join as its two digits: share on, use off gives 10.
    EXPECT_THAT(core.calls, ElementsAre("installStatus", "serve", "joinWith 10"));
    EXPECT_EQ(menu->title(), std::string("Tallwyn Link ") + appVersion + " - port 47323");
}

TEST_F(Tray, NetworkMenuStates) {
    struct stateCase {
        const char* name;
        bool route;
        netStatus st;
        std::vector<std::string> visible;  // from the network line to the separator after it
        bool shareTicked, useTicked;
    };
    // Builds a joined status with fixed address, port and counters; only sharing, gateway, use,
    // own internet and flows vary.
    auto joined = [](bool sharing, std::string gw, bool using_, bool own, uint64_t flows = 0) {
        netStatus s;
        s.active = true;
        s.ip = "10.73.1.2";
        s.port = "COM5";
        s.tx = 12;
        s.rx = 34;
        s.queued = 2;
        s.sharing = sharing;
        s.gateway = std::move(gw);
        s.using_gateway = using_;
        s.own_internet = own;
        s.share_flows = flows;
        return s;
    };
    // Address on port, then the out, in and queued counts, here 12, 34 and 2.
    const std::string netLine = "LoRa network: 10.73.1.2 on COM5 (12 out, 34 in, 2 queued)";
    netStatus failed;
    failed.error = "no radio board found";
    const stateCase cases[] = {
        {"not joined", false, {}, {"LoRa network: not joined", "Join LoRa network"}, false, false},
        {"failed join",
         false,
         failed,
         {"LoRa network: no radio board found", "Join LoRa network"},
         false,
         false},
        {"joined alone",
         false,
         joined(false, "", false, false),
         {netLine, "Leave LoRa network", "Share this PC's internet"},
         false,
         false},
        {"sharing, gateway heard",
         false,
         joined(true, "10.73.0.1", false, true, 3),
         {netLine, "Leave LoRa network", "Share this PC's internet (3 connections)"},
         true,
         false},
        {"sharing and using",
         false,
         joined(true, "10.73.0.1", true, false, 0),
         {netLine, "Leave LoRa network", "Share this PC's internet (0 connections)",
          "Use shared internet via 10.73.0.1" + proxySuffix},
         true,
         true},
        {"gateway heard, proxy mode",
         false,
         joined(false, "10.73.0.1", false, true),
         {netLine, "Leave LoRa network", "Share this PC's internet",
          "Use shared internet via 10.73.0.1" + proxySuffix},
         false,
         false},
        {"route mode, own internet",
         true,
         joined(false, "10.73.0.1", true, true),
         {netLine, "Leave LoRa network", "Share this PC's internet",
          "Use shared internet via 10.73.0.1" + routeSuffix},
         false,
         true},
        {"route mode, no own internet",
         true,
         joined(false, "10.73.0.1", false, false),
         {netLine, "Leave LoRa network", "Share this PC's internet",
          "Use shared internet via 10.73.0.1" + proxySuffix},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray = std::make_shared<recordingTray>();
        start({}, c.route);
        // Each case comes after a joined and sharing pass, so every item is rewritten.
        refresh(joined(true, "10.73.0.9", true, true, 7));
        refresh(c.st);
        auto titles = tray->visibleTitles();
        // Drops the four fixed visible entries above the network section (status, separator,
        // autostart, separator) and the four below it (separator, log folder, separator, Quit).
        std::vector<std::string> middle(titles.begin() + 4, titles.end() - 4);
        EXPECT_THAT(middle, ElementsAreArray(c.visible));
        if (c.st.active) {  // hidden entries keep whatever tick they had
            EXPECT_EQ(item(menu->shareItem).checked, c.shareTicked);
        }
        // Use is shown only once a gateway is heard, so its tick is checked only then; e.g. route
        // mode with own internet and use on expects it ticked.
        if (item(menu->useItem).visible) {
            EXPECT_EQ(item(menu->useItem).checked, c.useTicked);
        }
    }
}

TEST_F(Tray, AutostartFlipsOnlyWhenTheWriteWorks) {
    start();
    // The first click gets the default successful result, so the box turns on, and setAutostart
    // runs at once rather than as a spawned job.
    menu->click(menu->autostartItem);
    EXPECT_TRUE(item(menu->autostartItem).checked);
    core.autostartResult = fail("access denied");
    menu->click(menu->autostartItem);
    // The failed write of off leaves the tick on and logs the error under the autostart label.
    EXPECT_TRUE(item(menu->autostartItem).checked);
    EXPECT_THAT(core.calls,
                ElementsAre("installStatus", "serve", "setAutostart 1", "setAutostart 0"));
    EXPECT_THAT(log.text(), HasSubstr(" autostart: access denied\n"));
}

TEST_F(Tray, SwitchErrorsStayOnTheNetworkLineUntilTheNextRefresh) {
    start();
    netStatus s;
    s.active = true;
    s.ip = "10.73.1.2";
    s.port = "COM5";
    refresh(s);
    core.useResult = fail("no gateway heard on the LoRa network");
    core.shareResult = fail("the gateway could not start");
    // Use is unticked, so the click asks for on.
    menu->click(menu->useItem);
    // The click only starts the switch; nothing has run yet.
    EXPECT_EQ(item(menu->netItem).title, "LoRa network: 10.73.1.2 on COM5 (0 out, 0 in, 0 queued)");
    tasks.runAll();
    // Once the job has run, the error takes the place of the counters on the network line and is
    // logged with its label.
    EXPECT_EQ(item(menu->netItem).title, "LoRa network: no gateway heard on the LoRa network");
    EXPECT_THAT(log.text(),
                HasSubstr(" use shared internet: no gateway heard on the LoRa network\n"));
    menu->click(menu->shareItem);
    tasks.runAll();
    EXPECT_EQ(item(menu->netItem).title, "LoRa network: the gateway could not start");
    EXPECT_THAT(log.text(), HasSubstr(" share internet: the gateway could not start\n"));
    EXPECT_THAT(core.calls, ::testing::IsSupersetOf({"use 1", "share 1"}));
    // The next refresh pass redraws the line from the status, clearing the error.
    refresh(s);
    EXPECT_EQ(item(menu->netItem).title, "LoRa network: 10.73.1.2 on COM5 (0 out, 0 in, 0 queued)");

    // A ticked switch is asked to go off.
    s.sharing = true;
    refresh(s);
    core.calls.clear();
    menu->click(menu->shareItem);
    tasks.runAll();
    EXPECT_THAT(core.calls, ElementsAre("share 0"));
}

TEST_F(Tray, LeaveAndLogFolderRunOnTasksOfTheirOwn) {
    start();
    // Neither click calls the core directly: each spawns a named job, and the leave passes the
    // reason left.
    menu->click(menu->leaveItem);
    menu->click(menu->logFolderItem);
    EXPECT_THAT(tasks.names(), ElementsAre("leave", "open log folder"));
    EXPECT_THAT(core.calls, ElementsAre("installStatus", "serve"));
    tasks.runAll();
    EXPECT_THAT(core.calls, ElementsAre("installStatus", "serve", "leave left", "openLogFolder"));
}

TEST_F(Tray, JoinClick) {
    struct joinCase {
        const char* name;
        bool elevated;
        Status relaunch;
        std::vector<std::string> calls;
        std::vector<std::string> spawned;
        int quits;
        std::string netLine, logLine;
    };
    // Elevated: the click spawns the join itself. Not elevated: it asks for a relaunch with
    // -takeover -join; a refusal is shown on the network line and logged, a successful relaunch
    // closes the listener and quits the tray once.
    const joinCase cases[] = {
        {"elevated", true, {}, {}, {"join"}, 0, "LoRa network: not joined", ""},
        {"consent refused",
         false,
         fail("The operation was canceled by the user."),
         {"relaunch -takeover -join"},
         {},
         0,
         "LoRa network: administrator rights were not granted",
         " elevation: The operation was canceled by the user.\n"},
        {"relaunched",
         false,
         {},
         {"relaunch -takeover -join", "closeListener"},
         {},
         1,
         "LoRa network: not joined",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tray = std::make_shared<recordingTray>();
        // Fresh fakes per case; the old menu's lambdas still point at core, but start() replaces
        // that menu.
        core = fakeCore{};
        tasks = manualTasks{};
        core.elevated = c.elevated;
        core.relaunchResult = c.relaunch;
        trayStart st;
        st.share = st.useInternet = true;  // never passed on by the click
        start(st);
        core.calls.clear();
        menu->click(menu->joinItem);
        EXPECT_THAT(core.calls, ElementsAreArray(c.calls));
        EXPECT_THAT(tasks.names(), ElementsAreArray(c.spawned));
        EXPECT_EQ(tray->quits, c.quits);
        EXPECT_EQ(item(menu->netItem).title, c.netLine);
        if (!c.logLine.empty()) {
            EXPECT_THAT(log.text(), HasSubstr(c.logLine));
        }
        tasks.runAll();
        if (c.elevated) {
            EXPECT_THAT(core.calls, ElementsAre("joinWith 00"));
        }
    }
    // After the relaunch the closed listener ends serving: logged, but no second quit, and
    // no click is taken any more.
    core.serveStopped(Error("accept: bad file descriptor"));
    EXPECT_THAT(log.text(), HasSubstr(" server stopped: accept: bad file descriptor\n"));
    EXPECT_EQ(tray->quits, 1);
    core.calls.clear();
    menu->click(menu->autostartItem);
    menu->click(menu->quitItem);
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(Tray, QuitLeavesFirstAndQuitsOnce) {
    start();
    // The leave must have finished before the tray is asked to end.
    core.make(false);
    int quitsAtLeave = -1;
    // A second core whose leave notes how many quits the tray had seen when the leave ran.
    auto c = core.make(false);
    c.netLeave = [&](const std::string& reason) {
        core.calls.push_back("leave " + reason);
        quitsAtLeave = tray->quits;
    };
    tray = std::make_shared<recordingTray>();
    menu = std::make_unique<trayMenu>(
        c, tasks.make(),
        trayStart{makeIcon(1, 2, 3), makeIcon(4, 5, 6), 47321, false, false, false});
    menu->onTrayReady(tray);
    core.calls.clear();
    // No runAll is needed: the leave has run by the time closeRequested returns, and quitsAtLeave
    // of 0 shows it came before the quit.
    menu->closeRequested();
    EXPECT_THAT(core.calls, ElementsAre("leave left"));
    EXPECT_EQ(quitsAtLeave, 0);
    EXPECT_EQ(tray->quits, 1);
    menu->click(menu->quitItem);
    core.serveStopped(Error("closed"));
    // After quitting, neither the Quit item nor the server stopping adds a second quit or leave.
    EXPECT_EQ(tray->quits, 1);
    EXPECT_THAT(core.calls, ElementsAre("leave left"));
    menu->onTrayExit();
    auto text = log.text();
    // Takes the last word of the log: rfind starts before the final newline, so a log ending in
    // "... exiting" plus newline yields "exiting" plus the newline.
    EXPECT_EQ(text.substr(text.rfind(' ', text.size() - 2) + 1), "exiting\n");
}

// The system ends the process right after the session's end is answered: the answer
// waits for the leave, but not past its limit when the leave hangs.
TEST_F(Tray, SessionEndWaitsForTheLeaveWithinItsLimit) {
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "leave hangs" : "leave returns");
        start();
        std::promise<void> release;
        // A shared_future, copied into the leave, lets the test release a hanging leave after
        // sessionEnding has returned.
        auto released = release.get_future().share();
        // Atomic because the leave runs on the click thread while the test reads it.
        std::atomic<bool> left{false};
        auto c = core.make(false);
        c.netLeave = [&, released](const std::string&) {
            if (hangs)
                released.wait();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            left = true;
        };
        auto t = tasks.make();
        std::thread clickTask;
        // Clicks now run on their own thread, so sessionEnding can stop waiting; the join below
        // needs exactly one such thread to have been started.
        t.clicks = [&](std::function<void()> h) { clickTask = std::thread(std::move(h)); };
        tray = std::make_shared<recordingTray>();
        menu = std::make_unique<trayMenu>(
            c, t, trayStart{makeIcon(1, 2, 3), makeIcon(4, 5, 6), 47321, false, false, false});
        menu->onTrayReady(tray);

        auto began = std::chrono::steady_clock::now();
        // A 200 ms leave fits in the 5000 ms limit; a hanging leave must be given up on after 300
        // ms.
        menu->sessionEnding(std::chrono::milliseconds(hangs ? 300 : 5000));
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(left.load(), !hangs);
        if (hangs) {
            EXPECT_LT(took, std::chrono::seconds(3));
        }
        // Unblocks the hanging leave so the thread can be joined; the quit still comes only once.
        release.set_value();
        clickTask.join();
        EXPECT_EQ(tray->quits, 1);
    }
}

TEST_F(Tray, ServerStoppingQuitsTheTray) {
    start();
    // Serving ending with an error quits the tray once and logs it under server stopped.
    core.serveStopped(Error("accept: too many open files"));
    EXPECT_EQ(tray->quits, 1);
    EXPECT_THAT(log.text(), HasSubstr(" server stopped: accept: too many open files\n"));
}

// The page status as the page server reports it, shown by the tray.
TEST_F(Tray, StatusTextsAndIcon) {
    boost::asio::io_context io;
    server srv(io, appVersion, {}, nullptr, false);
    core.make(false);
    start();
    // statusFn was captured when start() installed the tray's status display, so the server's
    // reports now reach the tray.
    srv.setStatus(core.statusFn);
    const auto grey = makeIcon(128, 136, 144), green = makeIcon(34, 168, 85);

    int pageA = 0, pageB = 0;  // page identities for the server's list
    portOwner ownerA(srv.ports(), "https://a.example.org"),
        ownerB(srv.ports(), "http://localhost:8080");
    // An owner with no origin shows as lora-network in the status text.
    portOwner bridge(srv.ports());
    struct statusCase {
        const char* name;
        std::vector<const void*> pages;
        std::vector<std::pair<std::string, portOwner*>> owners;
        std::string text;
        bool active;
    };
    // Ports are listed sorted by name with the origin minus its scheme, e.g. COM7 claimed before
    // COM3 still shows COM3 first; the icon turns green only while a page is connected, and a port
    // held by the network alone stays idle.
    const statusCase cases[] = {
        {"no page", {}, {}, idle, false},
        {"no page, the network holds a port", {}, {{"COM5", &bridge}}, idle, false},
        {"one page", {&pageA}, {}, "1 page(s) connected, no port open", true},
        {"two pages", {&pageA, &pageB}, {}, "2 page(s) connected, no port open", true},
        {"two pages, ports open",
         {&pageA, &pageB},
         {{"COM7", &ownerB}, {"COM3", &ownerA}},
         "COM3 -> a.example.org, COM7 -> localhost:8080",
         true},
        {"one page and the network",
         {&pageA},
         {{"COM5", &bridge}, {"COM3", &ownerA}},
         "COM3 -> a.example.org, COM5 -> lora-network",
         true},
        {"back to none", {}, {}, idle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slots live for one case only; counts such as 2 after the one-page case rely on the end
        // of the loop body dropping the earlier admissions.
        std::vector<pageSlot> slots;
        for (auto* p : c.pages) slots.push_back(srv.admit(p));
        for (const auto& [port, owner] : c.owners) ASSERT_TRUE(srv.claim(port, *owner));
        srv.refreshStatus();
        EXPECT_EQ(item(menu->statusItem).title, c.text);
        EXPECT_EQ(tray->tooltip,
                  std::string("Tallwyn Link ") + appVersion + " - port 47321\n" + c.text);
        EXPECT_EQ(tray->icon, c.active ? green : grey);
        EXPECT_THAT(log.text(), HasSubstr(" status: " + c.text + "\n"));
        for (const auto& [port, owner] : c.owners) srv.release(port, *owner);
    }
}

}  // namespace
}  // namespace tallwyn
