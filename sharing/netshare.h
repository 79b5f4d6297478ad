#pragma once

// Gateway beacons, the record of the last gateway heard, and the rules that decide which
// traffic may travel between the LoRa network and the internet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lora/outbound.h"

namespace tallwyn {

inline constexpr uint16_t gwBeaconPort = 47330;
inline constexpr size_t gwBeaconLen = 40;
inline constexpr const char* gwBeaconPayload = "TALLWYN-GW/1";

// The Internet checksum (RFC 1071) of data, as IPv4 headers carry it.
uint16_t ipChecksum(byteView data);

// The 40-byte beacon a gateway at a.b.c.d broadcasts to 10.73.255.255.
bytes gwBeacon(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

struct gwBeaconResult {
    bool ok = false;  // the packet is a gateway beacon
    ip4 src{};        // its source address, meaningful when ok
};
gwBeaconResult parseGwBeacon(byteView p);

// The last gateway heard and when.
class gwSeen {
  public:
    // "Heard within" is a duration: a step of the wall clock must not keep a silent
    // gateway alive or forget one that was just heard.
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds heardFor{100};

    void set(const ip4& ip);
    struct seen {
        ip4 ip{};
        bool heard = false;  // a beacon arrived less than 100 s ago
    };
    // The address is returned even when it no longer counts as heard.
    seen get() const;

    // Replaceable for tests.
    std::function<clock::time_point()> now = [] { return clock::now(); };

  private:
    mutable std::mutex mu_;  // guards ip_ and at_
    ip4 ip_{};
    std::optional<clock::time_point> at_;  // empty until the first beacon
};

// True when a.b.c.d is a public unicast internet address.
bool isPublicUnicast(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

enum outboundKind : int {
    outboundDropped = 0,  // drop, with the reason
    outboundLoRa = 1,     // straight to the LoRa node addressed
    outboundGateway = 2,  // to the gateway in use
};
struct outboundClass {
    outboundKind kind = outboundDropped;
    outboundDrop drop;  // set exactly when kind is outboundDropped
};

// Decides what happens to a packet from this PC's adapter; gw is the gateway in use by
// default route, if any.
outboundClass classifyOutbound(byteView p, const std::optional<ip4>& gw, const ip4& self);

}  // namespace tallwyn
