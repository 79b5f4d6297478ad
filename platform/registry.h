#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace tallwyn::platform {

// Access wanted when a key is opened (combine with |).
enum : unsigned { keyQueryValue = 1, keySetValue = 2 };

// The identity tag of the error that deleteValue reports for a value that does not exist.
extern const void* const errValueNotFound;

// One open key; it is closed when the object goes.
class registryKey {
  public:
    virtual ~registryKey() = default;
    // A DWORD or QWORD value; none when the value is absent or of another type.
    virtual std::optional<uint64_t> readInteger(const std::string& name) = 0;
    // A REG_SZ or REG_EXPAND_SZ value (as stored, not expanded); none when absent or of
    // another type.
    virtual std::optional<std::string> readString(const std::string& name) = 0;
    virtual Status writeString(const std::string& name, const std::string& value) = 0;  // REG_SZ
    virtual Status writeDword(const std::string& name, uint32_t value) = 0;             // REG_DWORD
    virtual Status deleteValue(const std::string& name) = 0;
};

// Keys under one root (HKEY_CURRENT_USER for the product).
class registry {
  public:
    virtual ~registry() = default;
    virtual Result<std::unique_ptr<registryKey>> open(const std::string& path, unsigned access) = 0;
    // Opens the key, creating it and missing parents first.
    virtual Result<std::unique_ptr<registryKey>> create(const std::string& path,
                                                        unsigned access) = 0;
};

// The current user's registry. Systems without one answer every open with an error.
registry& currentUserRegistry();

}  // namespace tallwyn::platform
