#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace tallwyn {

// The state of the LoRa link as pages and the tray see it.
struct netStatus {
    bool active = false;
    std::string ip;
    std::string port;
    uint64_t tx = 0;
    uint64_t rx = 0;
    uint64_t drop = 0;
    std::string error;
    bool sharing = false;
    std::string gateway;
    bool using_gateway = false;
    std::string use_mode;
    uint64_t share_flows = 0;
    int32_t queued = 0;
    uint64_t shaped_drops = 0;
    bool own_internet = false;
};

// Where the page server reads the network's state from. The network side implements it,
// so the page server needs nothing of the network but this. Called from the io thread;
// an implementation guards its own state.
class netStatusSource {
  public:
    virtual ~netStatusSource() = default;
    // The status record; while not joined, active false and error the last network error.
    virtual netStatus status() = 0;
    // The text of the last network error; empty after a successful join.
    virtual std::string lastErr() = 0;
};

// The JSON object in key order, leaving out the empty texts and a zero flow count.
boost::json::value toJSON(const netStatus& s);

}  // namespace tallwyn
