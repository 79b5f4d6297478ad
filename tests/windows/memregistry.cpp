/*
 * Implements memRegistry, a map from key paths to value maps, and memKey, the handle its open and
 * create return. Each memKey holds a reference to the registry and its own path, so reads and
 * writes go straight to the shared map and are seen by get, put and remove at once; the registry
 * must outlive its handles. The access bits given at open decide what a handle may do. The
 * failOpen, failCreate, failWrites and failDeletes settings turn chosen calls into errors with
 * Windows-style messages.
 */
#include "windows/memregistry.h"

namespace tallwyn::testing {

namespace {

class memKey : public platform::registryKey {
  public:
    memKey(memRegistry& r, std::string path, unsigned access)
        : r_(r), path_(std::move(path)), access_(access) {}

    // Returns nullopt for an absent value, a handle without query access or a non-integer type;
    // qword values are returned as well as DWORDs.
    std::optional<uint64_t> readInteger(const std::string& name) override {
        auto v = find(name);
        if (!v || !(access_ & platform::keyQueryValue)) return std::nullopt;
        if (v->type == regType::dword || v->type == regType::qword) return v->number;
        return std::nullopt;
    }
    std::optional<std::string> readString(const std::string& name) override {
        auto v = find(name);
        if (!v || !(access_ & platform::keyQueryValue)) return std::nullopt;
        // Both string types read back as text; a binary value does not, even though it also
        // carries text.
        if (v->type == regType::sz || v->type == regType::expandSz) return v->text;
        return std::nullopt;
    }
    Status writeString(const std::string& name, const std::string& value) override {
        if (auto st = writable(name); !st) return st;
        // keys[path_] brings back the key entry if it was erased, and every write stores the value
        // as a plain string.
        r_.keys[path_][name] = regValue{regType::sz, value, 0};
        return {};
    }
    Status writeDword(const std::string& name, uint32_t value) override {
        if (auto st = writable(name); !st) return st;
        r_.keys[path_][name] = regValue{regType::dword, "", value};
        return {};
    }
    Status deleteValue(const std::string& name) override {
        if (!(access_ & platform::keySetValue)) return fail("Access is denied.");
        // failDeletes is checked before the value is looked up, so a listed name fails even when
        // it is absent.
        if (r_.failDeletes.count(name)) return fail("Access is denied.");
        auto& values = r_.keys[path_];
        // An absent value gives an error carrying errValueNotFound, so callers can tell "already
        // gone" apart from a refusal.
        if (!values.erase(name))
            return std::unexpected(
                Error("The system cannot find the file specified.", platform::errValueNotFound));
        return {};
    }

  private:
    // Uses find rather than operator[], so a read never creates a key.
    const regValue* find(const std::string& name) {
        auto k = r_.keys.find(path_);
        if (k == r_.keys.end()) return nullptr;
        auto v = k->second.find(name);
        return v == k->second.end() ? nullptr : &v->second;
    }
    Status writable(const std::string& name) {
        if (!(access_ & platform::keySetValue) || r_.failWrites.count(name))
            return fail("Access is denied.");
        return {};
    }

    memRegistry& r_;
    std::string path_;
    unsigned access_;
};

}  // namespace

regValue memRegistry::get(const std::string& path, const std::string& name) {
    auto k = keys.find(path);
    if (k == keys.end()) return {};
    auto v = k->second.find(name);
    return v == k->second.end() ? regValue{} : v->second;
}

void memRegistry::remove(const std::string& path, const std::string& name) {
    auto k = keys.find(path);
    if (k != keys.end()) k->second.erase(name);
}

Result<std::unique_ptr<platform::registryKey>> memRegistry::open(const std::string& path,
                                                                 unsigned access) {
    // Every open and create counts, failed or not, so tests can assert that the registry was never
    // touched.
    ++opens;
    if (failOpen) return fail("Access is denied.");
    // Only paths that were created or put exist; create below is what makes a new one.
    if (!keys.count(path)) return fail("The system cannot find the file specified.");
    return std::make_unique<memKey>(*this, path, access);
}

Result<std::unique_ptr<platform::registryKey>> memRegistry::create(const std::string& path,
                                                                   unsigned access) {
    ++opens;
    if (failCreate) return fail("Access is denied.");
    // Inserts an empty value map when the key is missing and keeps existing values.
    keys[path];
    return std::make_unique<memKey>(*this, path, access);
}

}  // namespace tallwyn::testing
