#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwyn {

// The parts of an origin URL that the policy looks at.
struct parsedURL {
    std::string scheme;    // lower case; empty when the text has none
    std::string host;      // host part with its port, as written ("localhost:8080", "[::1]:80")
    std::string hostname;  // without port and brackets, as written
    bool hasAuthority = false;
    bool hasUserinfo = false;  // "user@" or "user:pass@" before the host
};

// Parses a URL far enough to tell scheme and host; nullopt when it is malformed.
std::optional<parsedURL> parseURL(std::string_view text);

// Whether a page from `origin` may use the helper.
bool originAllowed(std::string_view origin, const std::vector<std::string>& extra);

// The host and port of an origin for naming pages; the text itself when it has no host.
std::string hostOf(std::string_view origin);

// Whether `host` is an IP literal in a private, loopback or link-local range.
bool isLocalIPLiteral(std::string_view host);

}  // namespace tallwyn
