#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallwyn::platform {

// A virtual point-to-point network interface carrying bare IPv4 packets (Wintun on
// Windows, /dev/net/tun on Linux). Used from one executor; it must outlive its reads.
class tunDevice {
  public:
    virtual ~tunDevice() = default;

    // The interface's name as the system shows it.
    virtual Result<std::string> name() = 0;
    // How many packets one readBatch may return.
    virtual size_t batchSize() const = 0;
    // Waits until at least one packet is there, then replaces `packets` with up to
    // batchSize() of them. Fails once the device is closed or broken.
    virtual boost::asio::awaitable<Status> readBatch(
        std::vector<std::vector<uint8_t>>& packets) = 0;
    // Hands packets to the system without waiting. A packet the system has no room for
    // is dropped, as a full link would.
    virtual Status writeBatch(const std::vector<std::span<const uint8_t>>& packets) = 0;
    // Removes the interface; a pending readBatch ends with an error.
    virtual void close() = 0;
};

// Creates the interface `name`. `tunnelType` groups our interfaces for the system
// (Windows); `mtu` is what the device reports for its link (the address and MTU
// themselves are configured by the caller).
Result<std::unique_ptr<tunDevice>> createTun(boost::asio::any_io_executor ex,
                                             const std::string& name, const std::string& tunnelType,
                                             int mtu);

}  // namespace tallwyn::platform
