#include "app/autostart.h"

namespace tallwyn {

namespace {
const std::string runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string valueName = "TallwynLink";

std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}
}  // namespace

bool autostartEnabled(platform::registry& reg) {
    auto key = reg.open(runKey, platform::keyQueryValue);
    if (!key) return false;
    // Any string value counts, even one naming another copy of the program.
    return (*key)->readString(valueName).has_value();
}

Status setAutostart(bool on, platform::registry& reg, const exePathFn& exePath) {
    auto key = reg.create(runKey, platform::keySetValue);
    if (!key) return std::unexpected(key.error());
    if (on) {
        auto exe = exePath();
        if (!exe) return std::unexpected(exe.error());
        // Quoted, so that a path with blanks starts the right file; no arguments, so a
        // start at sign-in is a plain tray start that joins nothing.
        std::string quoted = utf8(*exe);
        quoted.insert(quoted.begin(), '"');
        quoted.push_back('"');
        return (*key)->writeString(valueName, quoted);
    }
    auto st = (*key)->deleteValue(valueName);
    if (!st && st.error().is(platform::errValueNotFound)) return {};
    return st;
}

}  // namespace tallwyn
