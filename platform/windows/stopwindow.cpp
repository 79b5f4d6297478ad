#include "platform/stopwindow.h"

#include <windows.h>

#include <future>
#include <thread>

#include "platform/tray.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {

constexpr UINT msgEnd = WM_APP + 1;

struct handlers {
    std::function<void()> onClose, onSessionEnd;
};

LRESULT CALLBACK stopProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* h = reinterpret_cast<handlers*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
        case WM_CLOSE:
            if (h && h->onClose) h->onClose();
            return 0;
        case WM_QUERYENDSESSION:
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
        thread_ = std::thread([this, &opened] { loop(opened); });
        auto st = ready.get();
        if (!st) thread_.join();
        return st;
    }

  private:
    void loop(std::promise<Status>& opened) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        std::wstring cls = win::widen(trayWindowClass);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = stopProc;
        wc.hInstance = inst;
        wc.lpszClassName = cls.c_str();
        // The class may exist already, registered by a tray that then found no shell: the
        // window takes our procedure either way.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            opened.set_value(win::failLast());
            return;
        }
        // A plain top-level window that is never shown: message-only windows hear of
        // neither the session's end nor FindWindow.
        HWND w = CreateWindowExW(0, cls.c_str(), L"Tallwyn Link", WS_OVERLAPPED, 0, 0, 0, 0,
                                 nullptr, nullptr, inst, nullptr);
        if (!w) {
            opened.set_value(win::failLast());
            return;
        }
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&h_));
        SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(stopProc));
        // An elevated helper must still hear the installer, which runs below it.
        ChangeWindowMessageFilterEx(w, WM_CLOSE, MSGFLT_ALLOW, nullptr);
        window_ = w;
        opened.set_value(Status{});
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }

    handlers h_;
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
