/*
 * Runs a hidden helper window on its own thread so the program hears close and session-end
 * requests. start launches the thread, which creates the window and pumps messages, and waits
 * until creation succeeds or fails. The destructor posts a private message that destroys the
 * window and ends the loop, then joins the thread. Both handlers run on that window thread.
 */
#include "platform/stopwindow.h"

#include <windows.h>

#include <future>
#include <thread>

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {

constexpr UINT msgEnd = WM_APP + 1;

struct handlers {
    std::function<void()> onClose, onSessionEnd;
};

LRESULT CALLBACK stopProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    // The pointer can be null, so each handler call checks it first.
    auto* h = reinterpret_cast<handlers*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
        case WM_CLOSE:
            if (h && h->onClose) h->onClose();
            return 0;
        case WM_QUERYENDSESSION:
            // Agrees to let the session end; the stop itself runs on WM_ENDSESSION, and only when
            // wp says the session really ends.
            return TRUE;
        case WM_ENDSESSION:
            if (wp && h && h->onSessionEnd) h->onSessionEnd();
            return 0;
        case msgEnd:
            DestroyWindow(w);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(w, msg, wp, lp);
    }
}

class winStopWindow final : public stopWindow {
  public:
    explicit winStopWindow(handlers h) : h_(std::move(h)) {}
    ~winStopWindow() override {
        if (window_) PostMessageW(window_, msgEnd, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    Status start() {
        std::promise<Status> opened;
        auto ready = opened.get_future();
        // start blocks on the future, and loop sets it once on either path, so the referenced
        // promise outlives its use.
        thread_ = std::thread([this, &opened] { loop(opened); });
        auto st = ready.get();
        // On failure loop has already returned, so this join does not wait.
        if (!st) thread_.join();
        return st;
    }

  private:
    void loop(std::promise<Status>& opened) {
        auto made = win::helperWindow(stopProc, &h_);
        if (!made) {
            opened.set_value(std::unexpected(made.error()));
            return;
        }
        window_ = *made;
        opened.set_value(Status{});
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }

    handlers h_;
    // Left null when creation fails, so the destructor then posts nothing and only joins.
    HWND window_ = nullptr;  // set before start returns, read by the destructor only
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<stopWindow>> openStopWindow(std::function<void()> onClose,
                                                   std::function<void()> onSessionEnd) {
    auto w = std::make_unique<winStopWindow>(handlers{std::move(onClose), std::move(onSessionEnd)});
    if (auto st = w->start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<stopWindow>(std::move(w));
}

}  // namespace tallwyn::platform
