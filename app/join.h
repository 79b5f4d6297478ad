#pragma once

// The join flows: find the board and join, then optionally share this PC's internet and
// wait for a gateway to use.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "lora/netbridge.h"

namespace tallwyn {

inline constexpr int gatewayPolls = 90;
inline constexpr std::chrono::seconds gatewayPollPause{2};

using pauseFn = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

boost::asio::awaitable<void> joinNetworkOnly(netLink& link);
// `pause` waits between gateway polls; a steady timer when empty.
boost::asio::awaitable<void> joinNetworkWith(netLink& link, bool share, bool use,
                                             pauseFn pause = {});
boost::asio::awaitable<void> joinNetwork(netLink& link);

}  // namespace tallwyn
