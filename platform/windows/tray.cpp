/*
 * Shows a tray icon and its popup menu around a hidden helper window, whose message loop runs on
 * the thread that calls run. Any thread may change the icon, tooltip or menu table: those changes
 * are stored under mu_, icon and tooltip changes post msgApply so the tray's thread hands them to
 * the shell, and the menu is rebuilt from the table at each click. quit posts msgQuit, which
 * destroys the window; WM_DESTROY removes the icon and ends the loop, after which run calls
 * onExit. readTray sends msgView to read the state on the tray's own thread.
 */
#include "platform/tray.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/windows/tray.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {

constexpr UINT msgNotify = WM_APP + 1;  // from the shell: mouse events on the icon
constexpr UINT msgApply = WM_APP + 2;   // state changed on another thread
constexpr UINT msgQuit = WM_APP + 3;
constexpr UINT msgView = WM_APP + 4;  // wParam: a win::trayView to fill
// Menu command IDs are this plus the item's index in items_, so WM_COMMAND maps back by
// subtraction: item 3 is command 1003.
constexpr UINT firstCommand = 1000;
// The only icon this window owns; every NOTIFYICONDATAW names it with this ID.
constexpr UINT iconID = 1;

// One row of the menu table; for a separator only visible matters.
struct entry {
    bool separator = false;
    bool checkbox = false;
    std::string title, tooltip;
    bool checked = false, enabled = true, visible = true;
};

class winTray final : public tray {
  public:
    explicit winTray(const trayHandlers& h) : handlers_(h) {}
    ~winTray() override {
        if (icon_) DestroyIcon(icon_);
    }

    // The new icon waits in pendingIcon_ until the tray's thread takes it; an older pending icon
    // that was never applied is destroyed here. Bytes that do not decode change nothing.
    void setIcon(const std::vector<uint8_t>& ico) override {
        HICON made = iconFromFile(ico);
        if (!made) return;
        {
            std::lock_guard lk(mu_);
            if (pendingIcon_) DestroyIcon(pendingIcon_);
            pendingIcon_ = made;
        }
        apply();
    }
    void setTooltip(const std::string& text) override {
        {
            std::lock_guard lk(mu_);
            tip_ = text;
        }
        apply();
    }
    // The returned trayItem is the entry's index in items_; entries are never removed, so the
    // handle stays valid for the tray's life.
    trayItem addItem(const std::string& title, const std::string& tooltip) override {
        entry e;
        e.title = title;
        e.tooltip = tooltip;
        return add(std::move(e));
    }
    trayItem addCheckbox(const std::string& title, const std::string& tooltip,
                         bool checked) override {
        entry e;
        e.checkbox = true;
        e.title = title;
        e.tooltip = tooltip;
        e.checked = checked;
        return add(std::move(e));
    }
    trayItem addSeparator() override {
        entry e;
        e.separator = true;
        return add(std::move(e));
    }
    void setTitle(trayItem item, const std::string& title) override {
        change(item, [&](entry& e) { e.title = title; });
    }
    void setEnabled(trayItem item, bool enabled) override {
        change(item, [&](entry& e) { e.enabled = enabled; });
    }
    void setVisible(trayItem item, bool visible) override {
        change(item, [&](entry& e) { e.visible = visible; });
    }
    void setChecked(trayItem item, bool checked) override {
        change(item, [&](entry& e) { e.checked = checked; });
    }
    // An out-of-range item reads as unchecked.
    bool checked(trayItem item) override {
        std::lock_guard lk(mu_);
        return item >= 0 && size_t(item) < items_.size() && items_[size_t(item)].checked;
    }
    // Only the first call posts; the window is read under the lock, and the message is posted
    // after the lock is released.
    void quit() override {
        HWND w;
        {
            std::lock_guard lk(mu_);
            if (quitting_) return;
            quitting_ = true;
            w = window_;
        }
        if (w) PostMessageW(w, msgQuit, 0, 0);
    }

    Status run(std::shared_ptr<winTray> self);

    // The tray's thread only, from here on.
    LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp);
    HMENU buildMenu();
    win::trayView view();

  private:
    trayItem add(entry e) {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(e));
        return trayItem(items_.size() - 1);
    }
    template <class F>
    void change(trayItem item, F&& f) {
        std::lock_guard lk(mu_);
        if (item < 0 || size_t(item) >= items_.size()) return;
        f(items_[size_t(item)]);
        // The menu is built from the table at every right click, so a change needs no
        // message to the tray's thread.
    }
    // Posts nothing before run has a window or once quitting has begun; a change made before the
    // window exists is picked up when run adds the icon.
    void apply() {
        HWND w;
        {
            std::lock_guard lk(mu_);
            w = quitting_ ? nullptr : window_;
        }
        if (w) PostMessageW(w, msgApply, 0, 0);
    }
    static HICON iconFromFile(const std::vector<uint8_t>& ico);
    void notify(DWORD what);
    void applyPending();
    void showMenu(HWND w);

    trayHandlers handlers_;
    std::mutex mu_;  // guards everything below that other threads reach
    std::vector<entry> items_;
    std::string tip_;
    HICON pendingIcon_ = nullptr;
    HWND window_ = nullptr;
    bool quitting_ = false;

    HICON icon_ = nullptr;  // the tray's thread only
    bool added_ = false;
    NOTIFYICONDATAW last_{};
    UINT taskbarCreated_ = 0;
};

// ICO layout: a 6-byte header, then 16-byte directory entries. The first entry's byte count sits
// at 6+8=14 and its image offset at 6+12=18, so 22 bytes are the least that hold both.
HICON winTray::iconFromFile(const std::vector<uint8_t>& ico) {
    // One image: its size and offset sit in the first directory entry.
    if (ico.size() < 22) return nullptr;
    auto u32 = [&](size_t at) {
        return uint32_t(ico[at]) | uint32_t(ico[at + 1]) << 8 | uint32_t(ico[at + 2]) << 16 |
               uint32_t(ico[at + 3]) << 24;
    };
    uint32_t size = u32(14), offset = u32(18);
    // Checks size against the room left after offset instead of computing offset+size, so a large
    // offset cannot wrap the sum.
    if (offset > ico.size() || size > ico.size() - offset) return nullptr;
    // 0x00030000 is the icon format version that CreateIconFromResourceEx expects.
    return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000,
                                    0, 0, LR_DEFAULTCOLOR);
}

// Builds the whole icon record afresh from icon_ and tip_ on each call, and keeps it in last_ for
// NIM_DELETE and for view.
void winTray::notify(DWORD what) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = iconID;
    nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    nid.uCallbackMessage = msgNotify;
    nid.hIcon = icon_;
    std::string tip;
    {
        std::lock_guard lk(mu_);
        tip = tip_;
    }
    // The shell keeps at most 127 characters; longer texts are cut there.
    std::wstring w = win::widen(tip);
    // szTip holds 128 units and one stays as the terminator already zeroed in nid: a 200-character
    // tip keeps 127.
    size_t n = std::min(w.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, w.data(), n * sizeof(wchar_t));
    // added_ changes only on NIM_ADD; if the shell refused the icon, later modifies are skipped
    // until a TaskbarCreated re-add succeeds.
    if (what == NIM_ADD) {
        added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    } else if (added_) {
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    last_ = nid;
}

// The old icon is destroyed only after the shell has been given the new one; without a pending
// icon, this still sends the current tooltip.
void winTray::applyPending() {
    HICON fresh;
    {
        std::lock_guard lk(mu_);
        fresh = pendingIcon_;
        pendingIcon_ = nullptr;
    }
    HICON old = nullptr;
    if (fresh) {
        old = icon_;
        icon_ = fresh;
    }
    notify(NIM_MODIFY);
    if (old) DestroyIcon(old);
}

// The caller owns the returned menu and must call DestroyMenu on it.
HMENU winTray::buildMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return nullptr;
    std::lock_guard lk(mu_);
    // Win32 menus have no hidden entries: hidden ones are left out, the rest keep the
    // table's order.
    for (size_t i = 0; i < items_.size(); i++) {
        const entry& e = items_[i];
        if (!e.visible) continue;
        if (e.separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING | (e.checked ? MF_CHECKED : MF_UNCHECKED) |
                     (e.enabled ? MF_ENABLED : MF_GRAYED);
        // The ID comes from the table index, not the menu position, so hidden entries leave gaps
        // in the IDs and WM_COMMAND still finds the right entry.
        AppendMenuW(menu, flags, firstCommand + i, win::widen(e.title).c_str());
    }
    return menu;
}

void winTray::showMenu(HWND w) {
    HMENU menu = buildMenu();
    if (!menu) return;
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(w);
    // The chosen item arrives later as WM_COMMAND to w, because TPM_RETURNCMD is not set.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, w, nullptr);
    PostMessageW(w, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

LRESULT winTray::handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (taskbarCreated_ && msg == taskbarCreated_) {
        // The shell restarted and forgot every icon.
        notify(NIM_ADD);
        return 0;
    }
    switch (msg) {
        case msgNotify:
            if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP ||
                LOWORD(lp) == WM_CONTEXTMENU)
                showMenu(w);
            return 0;
        case msgApply:
            applyPending();
            return 0;
        case WM_COMMAND: {
            UINT cmd = LOWORD(wp);
            bool clickable = false;
            // The entry is checked again when the command arrives, because the table may have
            // changed while the menu was open.
            if (cmd >= firstCommand) {
                std::lock_guard lk(mu_);
                size_t i = cmd - firstCommand;
                clickable = i < items_.size() && !items_[i].separator && items_[i].enabled &&
                            items_[i].visible;
            }
            // onClick runs after mu_ is released, so the handler can call setTitle or setChecked
            // without locking the non-recursive mutex a second time.
            if (clickable && handlers_.onClick) handlers_.onClick(trayItem(cmd - firstCommand));
            return 0;
        }
        // A set onCloseRequest decides whether to quit; without one the tray quits.
        case WM_CLOSE:
            if (handlers_.onCloseRequest)
                handlers_.onCloseRequest();
            else
                quit();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        // wParam is nonzero only when the session really ends, not when an end was cancelled.
        case WM_ENDSESSION:
            if (wp && handlers_.onSessionEnd) handlers_.onSessionEnd();
            return 0;
        case msgQuit:
            DestroyWindow(w);
            return 0;
        // wParam points to readTray's local view; it stays valid because SendMessageW waits for
        // this to return.
        case msgView:
            *reinterpret_cast<win::trayView*>(wp) = view();
            return 0;
        case WM_DESTROY:
            if (added_) Shell_NotifyIconW(NIM_DELETE, &last_);
            added_ = false;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(w, msg, wp, lp);
    }
}

// Until WM_NCCREATE has stored the create parameter as the winTray pointer, the lookup finds null
// and every message goes to the default procedure, WM_NCCREATE included.
LRESULT CALLBACK trayProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* t = reinterpret_cast<winTray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (!t) return DefWindowProcW(w, msg, wp, lp);
    return t->handle(w, msg, wp, lp);
}

// Reads the icon state and menu back from the shell record and from a freshly built menu, the same
// way a click would build it.
win::trayView winTray::view() {
    // Sent messages overtake posted ones: whatever is still queued is applied first.
    applyPending();
    win::trayView v;
    v.window = window_;
    v.iconAdded = added_;
    v.tooltip = win::narrow(last_.szTip);
    HMENU menu = buildMenu();
    if (!menu) return v;
    int n = GetMenuItemCount(menu);
    for (int i = 0; i < n; i++) {
        wchar_t text[256] = {};
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        mi.dwTypeData = text;
        // One unit is left for the terminator of the zeroed buffer, so titles longer than 255
        // units come back cut.
        mi.cch = std::size(text) - 1;
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &mi)) continue;
        win::trayMenuLine line;
        line.separator = (mi.fType & MFT_SEPARATOR) != 0;
        line.title = win::narrow(text);
        line.checked = (mi.fState & MFS_CHECKED) != 0;
        line.disabled = (mi.fState & MFS_DISABLED) != 0;
        line.command = mi.wID;
        v.menu.push_back(std::move(line));
    }
    DestroyMenu(menu);
    return v;
}

// self is handed to onReady; the message loop runs until PostQuitMessage from WM_DESTROY or a
// GetMessageW error.
Status winTray::run(std::shared_ptr<winTray> self) {
    auto made = win::helperWindow(trayProc, this);
    if (!made) return std::unexpected(made.error());
    HWND w = *made;
    {
        std::lock_guard lk(mu_);
        window_ = w;
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // After an elevated relaunch the helper runs above the user's programs, whose messages
    // Windows then drops: the restarted shell's announcement must still arrive.
    if (taskbarCreated_) ChangeWindowMessageFilterEx(w, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    {
        std::lock_guard lk(mu_);
        // icon_ is still null here, so the swap moves the pending icon in and leaves pendingIcon_
        // null.
        if (pendingIcon_) std::swap(icon_, pendingIcon_);
    }
    notify(NIM_ADD);
    if (handlers_.onReady) handlers_.onReady(self);

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    {
        // From now on apply and quit find no window and post nothing.
        std::lock_guard lk(mu_);
        window_ = nullptr;
        quitting_ = true;
    }
    if (handlers_.onExit) handlers_.onExit();
    return {};
}

}  // namespace

// Blocks the calling thread until the tray's window is gone.
Status runTray(const trayHandlers& handlers) {
    auto t = std::make_shared<winTray>(handlers);
    return t->run(t);
}

namespace win {

// Meant for another thread of the same process; the reply is filled in on the tray's thread before
// SendMessageW returns.
trayView readTray(HWND window) {
    trayView v;
    // Read on the tray's own thread, where its state lives; the call waits for it.
    SendMessageW(window, msgView, reinterpret_cast<WPARAM>(&v), 0);
    return v;
}

}  // namespace win

}  // namespace tallwyn::platform
