/*
 * Implements platform::tray by storing every call in public fields guarded by mu, so tests can
 * check the icon, tooltip, quit count and the menu that was built. Each add call appends an entry
 * and returns its index as the item handle, counting from 0 in the order items were added; the
 * other item calls look the entry up with at(), which throws std::out_of_range for a handle never
 * returned.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace tallwyn::testing {

// A tray that keeps what it was told, for reading back in tests.
class recordingTray : public platform::tray {
  public:
    struct entry {
        enum kind_t { item, checkbox, separator } kind;
        std::string title, tooltip;
        // New entries start unticked, enabled and visible unless a call changes them.
        bool checked = false, enabled = true, visible = true;
    };

    void setIcon(const std::vector<uint8_t>& ico) override {
        std::lock_guard lk(mu);
        icon = ico;
        // Counts every call, even one that passes the same bytes again.
        iconChanges++;
    }
    void setTooltip(const std::string& text) override {
        std::lock_guard lk(mu);
        tooltip = text;
    }
    platform::trayItem addItem(const std::string& title, const std::string& tip) override {
        return add({entry::item, title, tip});
    }
    platform::trayItem addCheckbox(const std::string& title, const std::string& tip,
                                   bool checked) override {
        entry e{entry::checkbox, title, tip};
        e.checked = checked;
        return add(e);
    }
    platform::trayItem addSeparator() override { return add({entry::separator, "", ""}); }
    void setTitle(platform::trayItem i, const std::string& t) override {
        std::lock_guard lk(mu);
        entries.at(size_t(i)).title = t;
    }
    void setEnabled(platform::trayItem i, bool on) override {
        std::lock_guard lk(mu);
        entries.at(size_t(i)).enabled = on;
    }
    void setVisible(platform::trayItem i, bool on) override {
        std::lock_guard lk(mu);
        entries.at(size_t(i)).visible = on;
    }
    void setChecked(platform::trayItem i, bool on) override {
        std::lock_guard lk(mu);
        entries.at(size_t(i)).checked = on;
    }
    bool checked(platform::trayItem i) override {
        std::lock_guard lk(mu);
        return entries.at(size_t(i)).checked;
    }
    // A copy of one entry.
    entry get(platform::trayItem i) {
        std::lock_guard lk(mu);
        // Returns a copy taken under the lock, so the caller does not race later updates; reading
        // entries directly skips the mutex.
        return entries.at(size_t(i));
    }
    void quit() override {
        std::lock_guard lk(mu);
        // Only counts the request; nothing else changes.
        quits++;
    }

    // The titles of the visible entries, top to bottom ("-" for a separator).
    std::vector<std::string> visibleTitles() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (e.visible) out.push_back(e.kind == entry::separator ? "-" : e.title);
        return out;
    }

    std::mutex mu;
    std::vector<entry> entries;
    std::vector<uint8_t> icon;
    int iconChanges = 0;
    std::string tooltip;
    int quits = 0;

  private:
    platform::trayItem add(entry e) {
        std::lock_guard lk(mu);
        entries.push_back(std::move(e));
        // The handle is the new entry's index, e.g. 0 for the first item and 12 for the
        // thirteenth.
        return platform::trayItem(entries.size() - 1);
    }
};

}  // namespace tallwyn::testing
