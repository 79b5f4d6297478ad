#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/serial.h"

namespace tallwyn {

// One serial port as shown to the page.
struct portInfo {
    std::string Name;
    std::string VID;
    std::string PID;
    std::string Desc;
    bool Likely = false;
    std::string Serial;
    bool IsUSB = false;
};

boost::json::value toJSON(const portInfo& p);

// USB vendor:product pairs of the serial adapters that radio boards use.
const std::map<std::string, std::string>& knownAdapters();

// Ports named by TALLWYN_EXTRA_PORTS: "PATH" or "PATH@VID:PID", comma separated.
std::vector<platform::serialPortDetails> extraPorts(const char* envValue);

// Builds the page's view of the system's ports (the classification step alone).
std::vector<portInfo> describePorts(const std::vector<platform::serialPortDetails>& ports);

// The system's ports followed by the extra ports.
Result<std::vector<portInfo>> listPorts();

// Windows port names ignore letter case (com5 opens COM5); Linux device paths do not.
#ifdef _WIN32
inline constexpr bool portNamesIgnoreCase = true;
#else
inline constexpr bool portNamesIgnoreCase = false;
#endif

// Whether `name` names one of `ports`.
bool listedIn(const std::vector<portInfo>& ports, const std::string& name,
              bool ignoreCase = portNamesIgnoreCase);

// Whether `name` is the name of a port that listPorts shows right now.
bool isListedPort(const std::string& name);

}  // namespace tallwyn
