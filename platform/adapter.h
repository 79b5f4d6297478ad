#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "platform/runhidden.h"

namespace tallwyn::platform {

// Gives the adapter `name` the node's address ip[0].ip[1].ip[2].ip[3] with the LoRa
// network's mask and its MTU; on Windows also the inbound ping rule, on Linux IPv6 off
// and the link up (Linux needs no firewall rule). Commands go through `run`; only the
// address (and on Linux the link coming up) is essential, the rest is logged on failure.
Status configureAdapter(const std::string& name, const std::array<uint8_t, 4>& ip);
Status configureAdapter(const std::string& name, const std::array<uint8_t, 4>& ip,
                        const runHiddenFn& run,
                        const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace tallwyn::platform
