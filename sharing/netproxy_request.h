#pragma once

// What the gateway proxy makes of a peer's request head, apart from any socket, so that
// it can be checked on its own and fed arbitrary input.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwyn {

// A host and port split apart as dialling needs them.
struct hostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
};

// Splits "host:port" or "[v6]:port"; otherwise nothing, and `why` (when given) says what is
// wrong, naming the address.
std::optional<hostPort> splitHostPort(std::string_view address, std::string* why = nullptr);

enum class proxyRequestKind {
    refused,  // neither CONNECT nor an absolute http:// URL with a host
    tunnel,   // CONNECT: target is host:port
    forward,  // plain HTTP: target is host:port, path the origin-form to send upstream
};

struct proxyRequest {
    proxyRequestKind kind = proxyRequestKind::refused;
    std::string target;    // host:port to dial
    std::string hostText;  // the URL's host as written (with its port, if any): the Host header
    std::string path;      // origin-form request target for the upstream server
};

// Classifies a request by its method and request-target.
proxyRequest classifyProxyRequest(boost::beast::http::verb method, std::string_view target);

// Removes the headers meant for this proxy, which must not travel further.
void stripProxyHeaders(boost::beast::http::fields& f);

}  // namespace tallwyn
