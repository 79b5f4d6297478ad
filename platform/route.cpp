/*
 * Builds, as plain data, the commands that add and remove a default route and DNS servers through
 * a named adapter on Linux or Windows, and reads each system's route listing to tell whether
 * another default route exists. useRoute and stopRoute pick this system's list through thisOS,
 * check optional programs with the supplied exists function, and run every command through the
 * supplied runner. ownInternetNow runs defaultRoutesCommand and hands its output to
 * ownDefaultRoute. In useRoute only an essential command's failure stops the list; every other
 * failure is logged and passed over.
 */
#include "platform/route.h"

#include <algorithm>
#include <sstream>

#include "common/log.h"

namespace tallwyn::platform {

namespace {

// Splits on runs of whitespace, so a blank line gives an empty vector and a trailing "\r" from
// Windows output is dropped too.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Splits on '\n'; a final newline adds no empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Joins the arguments with single spaces inside brackets, e.g. {"route", "delete"} gives "[route
// delete]".
std::string listText(const routeCommand& c) {
    std::string s = "[";
    for (size_t i = 0; i < c.args.size(); ++i) s += (i ? " " : "") + c.args[i];
    return s + "]";
}

// `ip -4 route show default`: "default via G dev D ...", a multipath route's
// "nexthop via G dev D ..." lines below its "default ..." line, and route types
// ("unreachable default", "blackhole default") that lead nowhere.
bool linuxOwnDefaultRoute(const std::string& output, const std::string& name) {
    // Carries across lines: an indented line belongs to the last unindented route, so nexthop
    // lines count only under a "default" line.
    bool inDefault = false;
    for (const auto& line : lines(output)) {
        auto f = fields(line);
        if (f.empty()) continue;
        bool continuation = line[0] == ' ' || line[0] == '\t';
        // "unreachable default" and "blackhole default" start with another word, so they clear
        // inDefault and are skipped.
        if (!continuation) inDefault = f[0] == "default";
        // Indented lines other than nexthop lines carry no device of their own.
        if (!inDefault || (continuation && f[0] != "nexthop")) continue;
        for (size_t i = 0; i + 1 < f.size(); ++i)
            if (f[i] == "dev" && f[i + 1] != name) return true;
    }
    return false;
}

// `route print -4 0.0.0.0`: the active routes are lines of exactly five fields
// (destination, mask, gateway, interface address, metric); persistent ones have four.
bool windowsOwnDefaultRoute(const std::string& output, const std::string& loraIP) {
    for (const auto& line : lines(output)) {
        auto f = fields(line);
        if (f.size() == 5 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0" && f[3] != loraIP) return true;
    }
    return false;
}

}  // namespace

std::vector<routeCommand> useRouteCommands(osKind os, const std::string& name,
                                           const std::string& gwip) {
    // Windows order: lower the adapter metric, add the route (the only essential entry), then set
    // the first DNS server and add the second at index 2.
    if (os == osKind::windows)
        return {
            {"netsh", {"interface", "ipv4", "set", "interface", name, "metric=1"}},
            {"netsh",
             {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/0", "interface=" + name,
              "nexthop=" + gwip, "metric=1", "store=active"},
             true},
            {"netsh",
             {"interface", "ipv4", "set", "dnsservers", "name=" + name, "source=static",
              "address=1.1.1.1", "register=none", "validate=no"}},
            {"netsh",
             {"interface", "ipv4", "add", "dnsservers", "name=" + name, "address=8.8.8.8",
              "index=2", "validate=no"}},
        };
    // "replace" succeeds whether or not a matching default route already exists; the resolvectl
    // entries are optional programs.
    return {
        {"ip", {"route", "replace", "default", "via", gwip, "dev", name, "metric", "1"}, true},
        {"resolvectl", {"dns", name, "1.1.1.1", "8.8.8.8"}, false, true},
        // Names are looked up through this link too, not only those of its own domain.
        {"resolvectl", {"domain", name, "~."}, false, true},
    };
}

// Deletes with the same gateway, device and metric that useRouteCommands added, so only that route
// is removed.
std::vector<routeCommand> stopRouteCommands(osKind os, const std::string& name,
                                            const std::string& gwip) {
    if (os == osKind::windows)
        return {
            {"netsh",
             {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/0", "interface=" + name,
              "nexthop=" + gwip}},
            {"netsh",
             {"interface", "ipv4", "delete", "dnsservers", "name=" + name, "address=all",
              "validate=no"}},
            {"netsh", {"interface", "ipv4", "set", "interface", name, "metric=automatic"}},
        };
    return {
        {"ip", {"route", "delete", "default", "via", gwip, "dev", name, "metric", "1"}},
        {"resolvectl", {"revert", name}, false, true},
    };
}

routeCommand defaultRoutesCommand(osKind os) {
    if (os == osKind::windows) return {"route", {"print", "-4", "0.0.0.0"}};
    return {"ip", {"-4", "route", "show", "default"}};
}

// Windows is matched by the adapter's address, Linux by its device name, since that is what each
// listing shows.
bool ownDefaultRoute(osKind os, const std::string& output, const std::string& name,
                     const std::string& loraIP) {
    return os == osKind::windows ? windowsOwnDefaultRoute(output, loraIP)
                                 : linuxOwnDefaultRoute(output, name);
}

bool systemProgramExists(const std::string& name) {
    return systemProgram(name).has_value();
}

Status useRoute(const std::string& name, const std::string& gwip, const runHiddenFn& run,
                const programExistsFn& exists) {
    std::vector<std::string> missing;
    for (const auto& c : useRouteCommands(thisOS, name, gwip)) {
        // resolvectl appears twice in the Linux list; the missing list makes its absence logged
        // once, not once per command.
        if (c.optionalProgram && !exists(c.program)) {
            if (std::find(missing.begin(), missing.end(), c.program) == missing.end()) {
                missing.push_back(c.program);
                logLine(c.program + " is not installed: DNS servers not set on " + name);
            }
            continue;
        }
        auto r = run(c.program, c.args);
        // A failed non-essential command falls through to logging only.
        if (r.status) continue;
        logLine(c.program + " " + listText(c) + ": " + r.status.error().msg + ": " + r.output);
        // Returns at once, so commands after the failed route are not run.
        if (c.essential) return fail("cannot add the route through " + gwip + ": " + r.output);
    }
    return {};
}

void stopRoute(const std::string& name, const std::string& gwip, const runHiddenFn& run,
               const programExistsFn& exists) {
    // Missing optional programs are skipped silently here, and run results are discarded.
    for (const auto& c : stopRouteCommands(thisOS, name, gwip))
        if (!c.optionalProgram || exists(c.program)) run(c.program, c.args);
}

std::optional<bool> ownInternetNow(const std::string& name, const std::string& loraIP,
                                   const runHiddenFn& run) {
    auto c = defaultRoutesCommand(thisOS);
    auto r = run(c.program, c.args);
    // A failed listing gives no answer rather than false, so callers can tell "unknown" from "no
    // other route".
    if (!r.status) return std::nullopt;
    return ownDefaultRoute(thisOS, r.output, name, loraIP);
}

}  // namespace tallwyn::platform
