#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/autostart.h"

namespace tallwyn {

namespace {
std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}
}  // namespace

Result<std::filesystem::path> autostartEntry() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is invalid and is ignored, as the base directory rules say.
    if (config && *config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return fail("no home folder (HOME is not set)");
        base = std::filesystem::path(home) / ".config";
    }
    return base / "autostart" / "tallwyn-link.desktop";
}

std::string autostartDesktopEntry(const std::filesystem::path& exe) {
    // Exec quoting: inside double quotes ", `, $ and \ take a backslash, and the value is
    // then a desktop-file string, where every backslash is doubled; % is doubled for the
    // field codes.
    std::string quoted = "\"";
    for (char c : utf8(exe)) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n' || c == '\r') {
            quoted += ' ';  // a line end would end the key; no real path has one
        } else {
            quoted += c;
        }
    }
    quoted += "\"";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tallwyn Link\n"
           "Comment=Run Tallwyn Link when you sign in\n"
           "Exec=" +
           quoted +
           " -no-tray\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostartEnabled(const std::filesystem::path& entry) {
    std::error_code ec;
    // Any entry counts, even one naming another copy of the program.
    return std::filesystem::is_regular_file(entry, ec);
}

Status setAutostart(bool on, const std::filesystem::path& entry, const exePathFn& exePath) {
    std::error_code ec;
    if (!on) {
        if (std::filesystem::remove(entry, ec) || !ec) return {};
        return fail(utf8(entry) + ": " + ec.message());
    }
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return fail(utf8(entry.parent_path()) + ": " + ec.message());
    // Written beside and renamed over, so a session starting meanwhile never reads half.
    auto tmp = entry;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(utf8(tmp) + ": " + std::strerror(errno));
        out << autostartDesktopEntry(*exe);
        out.close();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            return fail(utf8(tmp) + ": write failed");
        }
    }
    std::filesystem::rename(tmp, entry, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return fail(utf8(entry) + ": " + ec.message());
    }
    return {};
}

}  // namespace tallwyn
