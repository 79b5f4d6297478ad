/*
 * Turns one text message from a page into a pageRequest. It parses the message as exactly one JSON
 * value, then picks out op, port and baud by case-insensitive key match.
 */
#include "pageserver/request.h"

#include <boost/json.hpp>

#include "common/text.h"

namespace tallwyn {

namespace json = boost::json;

std::optional<pageRequest> decodePageRequest(std::string_view text) {
    json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 10000;
    json::stream_parser p({}, opt);
    boost::system::error_code ec;
    p.write(text.data(), text.size(), ec);
    if (!ec) p.finish(ec);
    if (ec) return std::nullopt;
    json::value v = p.release();

    pageRequest r;
    // A bare JSON null gives an empty request rather than a failure.
    if (v.is_null()) return r;
    if (!v.is_object()) return std::nullopt;
    // Type errors are recorded rather than returned at once; any one of them makes the whole
    // message nullopt.
    bool ok = true;
    for (const auto& kv : v.as_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        const json::value& val = kv.value();
        if (val.is_null()) continue;
        if (equalFold(key, "op") || equalFold(key, "port")) {
            if (!val.is_string()) {
                ok = false;
                continue;
            }
            std::string s(val.as_string().data(), val.as_string().size());
            (equalFold(key, "op") ? r.Op : r.Port) = std::move(s);
        } else if (equalFold(key, "baud")) {
            // baud must be an integer that fits in int64; a value such as 9600.0 or "9600" fails
            // the message.
            if (val.is_int64()) {
                r.Baud = val.as_int64();
            } else if (val.is_uint64()) {
                ok = false;  // beyond a 64-bit signed integer
            } else {
                ok = false;
            }
        }
    }
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace tallwyn
