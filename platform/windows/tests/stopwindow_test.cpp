// The hidden window of a helper without a tray: another program's close request, and the
// end of the session, which must wait for the owner.
#include "platform/stopwindow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tray.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {
namespace {

TEST(StopWindow, CloseAndSessionEndReachTheOwner) {
    std::atomic<int> closes{0};
    std::atomic<bool> stopped{false};
    auto w = openStopWindow([&] { closes++; },
                            [&] {
                                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                stopped = true;
                            });
    ASSERT_TRUE(w) << w.error().msg;

    // Found the way the installer finds a running helper.
    HWND h = FindWindowW(win::widen(trayWindowClass).c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    SendMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_TRUE(IsWindow(h)) << "a close request is the owner's to act on";

    EXPECT_EQ(SendMessageW(h, WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(h, WM_ENDSESSION, FALSE, 0);  // the end was called off
    EXPECT_FALSE(stopped.load());
    SendMessageW(h, WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(stopped.load()) << "the answer came before the owner was ready";

    w->reset();
    EXPECT_FALSE(IsWindow(h));
}

}  // namespace
}  // namespace tallwyn::platform
