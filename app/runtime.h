#pragma once

// The process's ways of asking to stop, wired to the runtime's orderly stop.

#include <boost/asio/signal_set.hpp>
#include <memory>

#include "common/runtime.h"
#include "platform/stopwindow.h"

namespace tallwyn {

// SIGINT and SIGTERM on Linux; on Windows the console's control events (Ctrl+C, close,
// log-off, shutdown), and a hidden window that hears of the session's end and of other
// programs asking the helper to close. The tray's Quit calls runtime::requestStop itself.
class stopTriggers {
  public:
    explicit stopTriggers(runtime& rt);
    ~stopTriggers();
    stopTriggers(const stopTriggers&) = delete;
    stopTriggers& operator=(const stopTriggers&) = delete;

  private:
    runtime& rt_;
#if defined(_WIN32)
    std::unique_ptr<platform::stopWindow> window_;
#else
    boost::asio::signal_set signals_;
#endif
};

}  // namespace tallwyn
