#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tallwyn {

using httpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Sets the CORS headers when the request's origin is allowed; returns whether it is.
bool cors(httpResponse& res, const httpRequest& req, const std::vector<std::string>& extra);

}  // namespace tallwyn
