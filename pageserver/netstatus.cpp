/*
 * Renders a netStatus as the JSON object that pages and the tray read. Counters and flags are
 * always written, and empty texts are left out.
 */
#include "pageserver/netstatus.h"

#include <boost/json.hpp>

namespace tallwyn {

boost::json::value toJSON(const netStatus& s) {
    boost::json::object o;
    o["active"] = s.active;
    if (!s.ip.empty()) o["ip"] = s.ip;
    if (!s.port.empty()) o["port"] = s.port;
    o["tx"] = s.tx;
    o["rx"] = s.rx;
    o["drop"] = s.drop;
    if (!s.error.empty()) o["error"] = s.error;
    o["sharing"] = s.sharing;
    if (!s.gateway.empty()) o["gateway"] = s.gateway;
    o["using_gateway"] = s.using_gateway;
    if (!s.use_mode.empty()) o["use_mode"] = s.use_mode;
    // A zero flow count is left out, the same as an empty text.
    if (s.share_flows != 0) o["share_flows"] = s.share_flows;
    o["queued"] = s.queued;
    o["shaped_drops"] = s.shaped_drops;
    o["own_internet"] = s.own_internet;
    return o;
}

}  // namespace tallwyn
