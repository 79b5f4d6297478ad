#pragma once

#include <filesystem>
#include <vector>

#include "platform/serial.h"

namespace tallwyn::platform {

// The serial ports under a sysfs tty class folder (normally /sys/class/tty), named in
// `devDir`. Split out so that a tree built in a test can stand in for sysfs.
Result<std::vector<serialPortDetails>> enumerateSerialPortsIn(const std::filesystem::path& root,
                                                              const std::filesystem::path& devDir);

}  // namespace tallwyn::platform
