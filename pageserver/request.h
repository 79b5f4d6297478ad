#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwyn {

// What a page's text message is read into.
struct pageRequest {
    std::string Op;
    std::string Port;
    int64_t Baud = 0;
};

// Decodes one text message. Keys match without regard to letter case, unknown keys are
// ignored, null leaves a field as it is; a value of the wrong type, or text that is not
// exactly one JSON value, gives nullopt.
std::optional<pageRequest> decodePageRequest(std::string_view text);

}  // namespace tallwyn
