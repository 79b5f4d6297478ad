/*
 * Builds the list of serial ports the page offers: the platform's enumeration followed by ports
 * named in TALLWYN_EXTRA_PORTS, each turned into a portInfo. A port is marked likely when its USB
 * vendor:product pair is in the known-adapter table. listPorts runs enumerate, append extras,
 * describe, in that order. listedIn and isListedPort check a name against that result, and toJSON
 * renders one entry for the page.
 */
#include "pageserver/catalogue.h"

#include <boost/json.hpp>
#include <cstdlib>

#include "common/text.h"

namespace tallwyn {

namespace json = boost::json;

// Empty text fields are left out of the object, while name, likely and usb are always written.
json::value toJSON(const portInfo& p) {
    json::object o;
    o["name"] = p.Name;
    if (!p.VID.empty()) o["vid"] = p.VID;
    if (!p.PID.empty()) o["pid"] = p.PID;
    if (!p.Desc.empty()) o["desc"] = p.Desc;
    o["likely"] = p.Likely;
    if (!p.Serial.empty()) o["serial"] = p.Serial;
    o["usb"] = p.IsUSB;
    return o;
}

const std::map<std::string, std::string>& knownAdapters() {
    static const std::map<std::string, std::string> table = {
        {"10C4:EA60", "CP210x"}, {"1A86:7523", "CH340"},     {"1A86:55D4", "CH9102"},
        {"0403:6001", "FT232"},  {"303A:1001", "ESP32 USB"},
    };
    return table;
}

std::vector<platform::serialPortDetails> extraPorts(const char* envValue) {
    std::vector<platform::serialPortDetails> out;
    if (!envValue) return out;
    for (const auto& piece : split(envValue, ',')) {
        std::string entry = trimSpace(piece);
        if (entry.empty()) continue;
        platform::serialPortDetails d;
        // The last '@' splits off the ids, so "/dev/ttyX@1A86:7523" gives name "/dev/ttyX", vid
        // "1A86" and pid "7523". If the part after it lacks a non-empty vid and pid around a
        // colon, the whole entry, '@' included, stays the name and the port is not USB.
        size_t at = entry.rfind('@');
        if (at != std::string::npos) {
            std::string ids = entry.substr(at + 1);
            size_t colon = ids.find(':');
            if (colon != std::string::npos && colon > 0 && colon + 1 < ids.size()) {
                d.isUSB = true;
                d.vid = ids.substr(0, colon);
                d.pid = ids.substr(colon + 1);
                entry = entry.substr(0, at);
            }
        }
        d.name = entry;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<portInfo> describePorts(const std::vector<platform::serialPortDetails>& ports) {
    std::vector<portInfo> out;
    out.reserve(ports.size());
    for (const auto& d : ports) {
        portInfo p;
        p.Name = d.name;
        p.IsUSB = d.isUSB;
        p.Desc = d.description;
        p.Serial = d.serialNumber;
        if (d.isUSB) {
            // Upper-casing makes the lookup key match the upper-case table keys, so a reported
            // "1a86" still finds "1A86".
            p.VID = toUpper(d.vid);
            p.PID = toUpper(d.pid);
            auto it = knownAdapters().find(p.VID + ":" + p.PID);
            if (it != knownAdapters().end()) {
                p.Likely = true;
                if (p.Desc.empty()) p.Desc = it->second;
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

Result<std::vector<portInfo>> listPorts() {
    auto system = platform::enumerateSerialPorts();
    // An enumeration failure is passed on, and the extra ports are then not listed either.
    if (!system) return std::unexpected(system.error());
    auto extra = extraPorts(std::getenv("TALLWYN_EXTRA_PORTS"));
    system->insert(system->end(), extra.begin(), extra.end());
    return describePorts(*system);
}

bool listedIn(const std::vector<portInfo>& ports, const std::string& name, bool ignoreCase) {
    for (const auto& p : ports)
        if (ignoreCase ? equalFold(p.Name, name) : p.Name == name) return true;
    return false;
}

bool isListedPort(const std::string& name) {
    auto ports = listPorts();
    // A failed enumeration counts as not listed.
    return ports && listedIn(*ports, name);
}

}  // namespace tallwyn
