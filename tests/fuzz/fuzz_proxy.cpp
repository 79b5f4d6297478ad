// The web proxy's reading of a peer's request head: Beast's parser, then the proxy's own
// classification of the method and request-target, and the header stripping.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "sharing/netproxy_request.h"

namespace http = boost::beast::http;
using namespace tallwyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Any text as a dial address: a split that succeeds gives back its parts.
    if (auto hp = splitHostPort(text)) {
        bool bracketed = !text.empty() && text.front() == '[';
        std::string joined =
            bracketed ? "[" + hp->host + "]:" + hp->port : hp->host + ":" + hp->port;
        FUZZ_CHECK(joined == text);
    }

    http::request_parser<http::empty_body> p;
    p.header_limit(64 * 1024);
    p.eager(false);
    boost::beast::error_code ec;
    p.put(boost::asio::buffer(data, size), ec);
    if (ec || !p.is_header_done()) return 0;

    auto& req = p.get();
    proxyRequest pr = classifyProxyRequest(req.method(), req.target());
    switch (pr.kind) {
        case proxyRequestKind::tunnel:
            FUZZ_CHECK(req.method() == http::verb::connect);
            FUZZ_CHECK(pr.target.find(':') != std::string::npos);
            break;
        case proxyRequestKind::forward: {
            FUZZ_CHECK(req.method() != http::verb::connect);
            FUZZ_CHECK(!pr.path.empty() && pr.path.front() == '/');
            FUZZ_CHECK(!pr.hostText.empty());
            auto hp = splitHostPort(pr.target);
            FUZZ_CHECK(hp.has_value());
            FUZZ_CHECK(!hp->host.empty() && !hp->port.empty());
            for (char c : hp->port) FUZZ_CHECK(c >= '0' && c <= '9');
            break;
        }
        case proxyRequestKind::refused:
            FUZZ_CHECK(req.method() != http::verb::connect);
            break;
    }

    stripProxyHeaders(req.base());
    FUZZ_CHECK(req.find("Proxy-Connection") == req.end());
    FUZZ_CHECK(req.find(http::field::proxy_authorization) == req.end());
    return 0;
}
