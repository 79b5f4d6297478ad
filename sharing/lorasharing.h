#pragma once

// Internet sharing for a joined network: the share and use switches over the userspace
// gateway, the web proxy, the system proxy setting and the route through the adapter.

#include <memory>

#include "lora/netbridge.h"

namespace tallwyn {

// The sharing of a freshly joined bridge, with this PC's real gateway, proxy, system
// proxy and route commands.
std::unique_ptr<netSharing> makeGatewaySharing(netBridge& b);

}  // namespace tallwyn
