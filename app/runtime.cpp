#include "app/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace tallwyn {

#if defined(_WIN32)

// Declared from the documented console API instead of pulling in the system headers,
// which only the platform layer includes.
extern "C" __declspec(dllimport) int __stdcall SetConsoleCtrlHandler(
    int(__stdcall* handler)(unsigned long), int add);

namespace {

std::atomic<runtime*> current{nullptr};
std::mutex doneMu;
std::condition_variable doneCv;
bool stopDone = false;

constexpr unsigned long ctrlCloseEvent = 2, ctrlLogoffEvent = 5, ctrlShutdownEvent = 6;

// The system ends the process right after telling it that the session or console ends:
// wait for the stop, within the few seconds the system allows.
void waitForStop() {
    std::unique_lock lock(doneMu);
    doneCv.wait_for(lock, std::chrono::milliseconds(4500), [] { return stopDone; });
}

int __stdcall onConsoleEvent(unsigned long type) {
    runtime* rt = current.load();
    if (!rt) return 0;
    rt->requestStop();
    if (type == ctrlCloseEvent || type == ctrlLogoffEvent || type == ctrlShutdownEvent)
        waitForStop();
    return 1;
}

}  // namespace

stopTriggers::stopTriggers(runtime& rt) : rt_(rt) {
    current.store(&rt);
    rt.onStopped([] {
        std::lock_guard lock(doneMu);
        stopDone = true;
        doneCv.notify_all();
    });
    SetConsoleCtrlHandler(onConsoleEvent, 1);
    auto window = platform::openStopWindow([&rt] { rt.requestStop(); },
                                           [&rt] {
                                               rt.requestStop();
                                               waitForStop();
                                           });
    // Without it the helper still stops on the console's events.
    if (window) window_ = std::move(*window);
}

stopTriggers::~stopTriggers() {
    SetConsoleCtrlHandler(onConsoleEvent, 0);
    current.store(nullptr);
}

#else

stopTriggers::stopTriggers(runtime& rt) : rt_(rt), signals_(rt.io(), SIGINT, SIGTERM) {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) rt_.requestStop();
    });
}

stopTriggers::~stopTriggers() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
}

#endif

}  // namespace tallwyn
