#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tallwyn {

// An error is a message text. Errors that callers must recognise carry an identity
// tag, compared by address, never by text.
struct Error {
    std::string msg;
    const void* id = nullptr;

    Error() = default;
    explicit Error(std::string m, const void* tag = nullptr) : msg(std::move(m)), id(tag) {}

    bool is(const void* tag) const { return tag != nullptr && id == tag; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected(Error(std::move(msg)));
}

}  // namespace tallwyn
