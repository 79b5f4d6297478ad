#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace tallwyn::testing {

enum class regType { none, sz, expandSz, dword, qword, binary };

struct regValue {
    regType type = regType::none;
    std::string text;     // sz, expandSz, binary
    uint64_t number = 0;  // dword, qword
    bool operator==(const regValue&) const = default;
};

inline void PrintTo(const regValue& v, std::ostream* os) {
    *os << "{type " << static_cast<int>(v.type) << ", \"" << v.text << "\", " << v.number << "}";
}

// A registry under test plus raw access to set up and inspect values of any type.
class regBackend {
  public:
    virtual ~regBackend() = default;
    virtual platform::registry& reg() = 0;
    virtual void put(const std::string& path, const std::string& name, const regValue& v) = 0;
    virtual regValue get(const std::string& path, const std::string& name) = 0;  // none when absent
    virtual void remove(const std::string& path, const std::string& name) = 0;
};

struct backendFactory {
    std::string name;
    std::function<std::unique_ptr<regBackend>()> make;
};

// The registries these tests run against: always the in-memory one; on Windows also the
// real current-user registry.
std::vector<backendFactory> regBackends();

}  // namespace tallwyn::testing
