/*
 * Gives access to the current user's registry hive through registry and registryKey objects.
 * currentUserRegistry returns one shared object. Its open and create turn an access mask into
 * Windows rights and wrap the handle in a winKey, which closes it on destruction. Failures become
 * Error values. A missing key or value carries the errValueNotFound tag, so callers can tell it
 * from other errors by comparing that pointer.
 */
#include "platform/registry.h"

#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace {
// Only this variable's address matters: it gives errValueNotFound a unique identity, and its value
// is never read.
const char notFoundTag = 0;
}
const void* const errValueNotFound = &notFoundTag;

namespace {

Error regError(LONG rc) {
    if (rc == ERROR_FILE_NOT_FOUND)
        return Error(win::errorText(static_cast<DWORD>(rc)), errValueNotFound);
    return win::errorFrom(static_cast<DWORD>(rc));
}

// Only the two known bits map to rights. Other bits are ignored, and a zero mask asks for no
// rights.
REGSAM samOf(unsigned access) {
    REGSAM sam = 0;
    if (access & keyQueryValue) sam |= KEY_QUERY_VALUE;
    if (access & keySetValue) sam |= KEY_SET_VALUE;
    return sam;
}

class winKey : public registryKey {
  public:
    explicit winKey(HKEY k) : key_(k) {}
    ~winKey() override { RegCloseKey(key_); }

    std::optional<uint64_t> readInteger(const std::string& name) override {
        std::wstring n = win::widen(name);
        DWORD type = 0;
        uint64_t v = 0;
        DWORD size = sizeof v;
        if (RegQueryValueExW(key_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        // A DWORD fills only the low four bytes of the zeroed v, and the casts keep just those
        // bits, so 0xFFFFFFFF reads as 4294967295. Data longer than eight bytes makes the query
        // fail, which gives nullopt.
        if (type == REG_DWORD && size == 4) return static_cast<uint64_t>(static_cast<uint32_t>(v));
        if (type == REG_QWORD && size == 8) return v;
        return std::nullopt;
    }

    std::optional<std::string> readString(const std::string& name) override {
        std::wstring n = win::widen(name);
        DWORD type = 0, size = 0;
        LONG rc = RegQueryValueExW(key_, n.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        // The value may grow between the two calls; a few tries settle it.
        for (int attempt = 0; attempt < 4; ++attempt) {
            // size is in bytes. The extra character leaves room for a terminator the stored data
            // may lack, so 10 bytes give a buffer of 6 characters.
            std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
            rc = RegQueryValueExW(key_, n.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(buf.data()), &got);
            if (rc == ERROR_MORE_DATA) {
                // On ERROR_MORE_DATA, got holds the size now needed, so the next try allocates
                // that much.
                size = got;
                continue;
            }
            if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
                return std::nullopt;
            buf.resize(got / sizeof(wchar_t));
            // Stored strings normally end with a NUL, but nothing forces it.
            while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
            return win::narrow(buf);
        }
        // Four rounds that keep growing give up as if the value were absent.
        return std::nullopt;
    }

    Status writeString(const std::string& name, const std::string& value) override {
        std::wstring n = win::widen(name), v = win::widen(value);
        // The length counts the terminating NUL, as REG_SZ data expects, so "ab" is stored as 6
        // bytes.
        LONG rc =
            RegSetValueExW(key_, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
        return {};
    }

    Status writeDword(const std::string& name, uint32_t value) override {
        std::wstring n = win::widen(name);
        DWORD v = value;
        LONG rc = RegSetValueExW(key_, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                 sizeof v);
        if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
        return {};
    }

    Status deleteValue(const std::string& name) override {
        std::wstring n = win::widen(name);
        LONG rc = RegDeleteValueW(key_, n.c_str());
        if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
        return {};
    }

  private:
    HKEY key_;
};

class userRegistry : public registry {
  public:
    Result<std::unique_ptr<registryKey>> open(const std::string& path, unsigned access) override {
        HKEY k;
        LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, win::widen(path).c_str(), 0, samOf(access), &k);
        if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
        return std::make_unique<winKey>(k);
    }

    Result<std::unique_ptr<registryKey>> create(const std::string& path, unsigned access) override {
        HKEY k;
        LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(path).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, samOf(access), nullptr, &k, nullptr);
        if (rc != ERROR_SUCCESS) return std::unexpected(regError(rc));
        return std::make_unique<winKey>(k);
    }
};

}  // namespace

registry& currentUserRegistry() {
    static userRegistry r;
    return r;
}

}  // namespace tallwyn::platform
