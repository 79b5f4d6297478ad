/*
 * Reads a serial port's USB vendor, product and serial number out of a Windows device instance ID.
 * Vendor and product are the four hex digits after VID_ and PID_, with case ignored. FTDI bus IDs
 * carry the serial in their second backslash part. Other IDs carry it in the third part, unless
 * the ID names an interface or that part holds an ampersand.
 */
#include "platform/windows/instanceid.h"

#include <cctype>
#include <vector>

namespace tallwyn::platform::win {

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> splitAt(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Four hexadecimal digits right after `key`, or empty.
std::string hexAfter(const std::string& up, const std::string& key) {
    size_t at = up.find(key);
    // The bounds test keeps substr inside the string, so "VID_12" at the end yields empty rather
    // than two digits.
    if (at == std::string::npos || at + key.size() + 4 > up.size()) return {};
    std::string v = up.substr(at + key.size(), 4);
    for (char c : v)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return v;
}

}  // namespace

usbIdentity parseInstanceID(const std::string& id) {
    usbIdentity r;
    std::string up = upper(id);
    r.vid = hexAfter(up, "VID_");
    r.pid = hexAfter(up, "PID_");
    // Without both IDs the result is the default, with isUSB false and every string empty.
    if (r.vid.empty() || r.pid.empty()) return {};
    r.isUSB = true;

    auto parts = splitAt(id, '\\');
    std::string bus = upper(parts[0]);
    if (bus == "FTDIBUS" && parts.size() >= 2) {
        // VID_xxxx+PID_xxxx+<serial><port letter>
        auto fields = splitAt(parts[1], '+');
        if (fields.size() >= 3 && fields[2].size() > 1) {
            r.serial = fields[2];
            // Drops the trailing port letter, so "A9XK2LQ1A" becomes "A9XK2LQ1".
            r.serial.pop_back();
        }
        return r;
    }
    bool function = up.find("&MI_") != std::string::npos;
    if (parts.size() >= 3 && !function && parts[2].find('&') == std::string::npos) {
        r.serial = parts[2];
    } else {
        // Also reached when there are fewer than three parts.
        r.serialOnParent = true;
    }
    return r;
}

}  // namespace tallwyn::platform::win
