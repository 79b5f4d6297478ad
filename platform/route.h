#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/runhidden.h"

namespace tallwyn::platform {

// The default route and DNS servers of route mode, and the check for a default route of
// this PC's own. Both systems' commands are built everywhere (pure data, tested on any
// host); the runners use this system's.
enum class osKind { linux, windows };
#ifdef _WIN32
constexpr osKind thisOS = osKind::windows;
#else
constexpr osKind thisOS = osKind::linux;
#endif

struct routeCommand {
    std::string program;
    std::vector<std::string> args;
    // The switch cannot work without it: its failure ends the switch.
    bool essential = false;
    // Run only when the program exists on this system (otherwise logged and skipped).
    bool optionalProgram = false;

    bool operator==(const routeCommand&) const = default;
};

// Makes `gwip` the default gateway through the adapter `name`, with public DNS servers on
// the adapter; in order.
std::vector<routeCommand> useRouteCommands(osKind os, const std::string& name,
                                           const std::string& gwip);
// Undoes useRouteCommands; results are ignored.
std::vector<routeCommand> stopRouteCommands(osKind os, const std::string& name,
                                            const std::string& gwip);
// Lists this system's IPv4 default routes.
routeCommand defaultRoutesCommand(osKind os);
// Whether `output` of defaultRoutesCommand holds a default route that does not go
// through the LoRa adapter (`name`, with this node's address `loraIP`).
bool ownDefaultRoute(osKind os, const std::string& output, const std::string& name,
                     const std::string& loraIP);

using programExistsFn = std::function<bool(const std::string&)>;
bool systemProgramExists(const std::string& name);

// Runs useRouteCommands of this system. A failing command is logged as
// "<program> [args]: error: output"; only the route itself fails the switch, with
// "cannot add the route through <gwip>: <output>".
Status useRoute(const std::string& name, const std::string& gwip, const runHiddenFn& run,
                const programExistsFn& exists = systemProgramExists);
// Runs stopRouteCommands of this system, ignoring failures.
void stopRoute(const std::string& name, const std::string& gwip, const runHiddenFn& run,
               const programExistsFn& exists = systemProgramExists);
// Whether this PC has a default route of its own; nothing when the listing failed.
std::optional<bool> ownInternetNow(const std::string& name, const std::string& loraIP,
                                   const runHiddenFn& run);

}  // namespace tallwyn::platform
