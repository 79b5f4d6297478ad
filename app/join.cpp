/*
 * Coroutines that join the LoRa network. joinNetworkOnly picks a port and joins, and logs any
 * failure. joinNetworkWith then turns sharing on if asked, and polls for a gateway before turning
 * on use. joinNetwork is the plain join.
 */
#include "app/join.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"

namespace tallwyn {

namespace asio = boost::asio;

asio::awaitable<void> joinNetworkOnly(netLink& link) {
    auto picked = co_await link.pickNetPort();
    Status st;
    if (!picked) {
        // A failed pick is stored on the link as its last error, so the status can show it.
        link.setLastErr(picked.error().msg);
        st = std::unexpected(picked.error());
    } else {
        const std::string name = *picked;
        st = co_await link.netJoin(name);
    }
    if (!st) logLine("LoRa network: " + st.error().msg);
}

asio::awaitable<void> joinNetworkWith(netLink& link, bool share, bool use, pauseFn pause) {
    co_await joinNetworkOnly(link);
    // Sharing is tried only if the join left the network active.
    if (share && link.netStatus().active) {
        auto st = co_await link.netSetShare(true);
        if (!st) logLine("share internet: " + st.error().msg);
    }
    if (!use) co_return;
    if (!pause) {
        // With as_tuple, a cancelled or failed wait returns instead of throwing.
        pause = [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, d);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        };
    }
    // At most 90 polls, 2 s apart, which is about three minutes. If the network stops being
    // active, the loop ends early and the "no gateway heard" line is still logged.
    for (int poll = 0; poll < gatewayPolls; ++poll) {
        if (!link.netStatus().active) break;
        if (!link.netStatus().gateway.empty()) {
            auto st = co_await link.netSetUse(true);
            if (!st) logLine("use shared internet: " + st.error().msg);
            co_return;
        }
        co_await pause(gatewayPollPause);
    }
    logLine("use shared internet: no gateway heard");
}

asio::awaitable<void> joinNetwork(netLink& link) {
    co_await joinNetworkWith(link, false, false);
}

}  // namespace tallwyn
