#pragma once

#include <map>
#include <set>

#include "windows/regbackend.h"

namespace tallwyn::testing {

// The registry in memory, with failures on demand.
class memRegistry : public platform::registry, public regBackend {
  public:
    platform::registry& reg() override { return *this; }
    void put(const std::string& path, const std::string& name, const regValue& v) override {
        keys[path][name] = v;
    }
    regValue get(const std::string& path, const std::string& name) override;
    void remove(const std::string& path, const std::string& name) override;

    Result<std::unique_ptr<platform::registryKey>> open(const std::string& path,
                                                        unsigned access) override;
    Result<std::unique_ptr<platform::registryKey>> create(const std::string& path,
                                                          unsigned access) override;

    std::map<std::string, std::map<std::string, regValue>> keys;
    bool failOpen = false;
    bool failCreate = false;
    std::set<std::string> failWrites;   // value names whose writes fail
    std::set<std::string> failDeletes;  // value names whose deletes fail (other than absent)
    int opens = 0;
};

}  // namespace tallwyn::testing
