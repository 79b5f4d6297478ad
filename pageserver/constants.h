#pragma once

#include "tallwyn/version.h"

namespace tallwyn {

inline constexpr const char* appID = "tallwyn-link";
inline constexpr const char* appVersion = TALLWYN_VERSION;
// The owner record of a port held by the LoRa network bridge carries this origin.
inline constexpr const char* netOwnerOrigin = "tallwyn-link://lora-network";
inline constexpr int maxPages = 8;

}  // namespace tallwyn
