// The real current-user registry as a test backend, with raw Win32 access for setting
// up values of any type and checking the types that the code wrote.
#include <cstring>

#include "platform/windows/winutil.h"
#include "windows/regbackend.h"

namespace tallwyn::testing {

namespace {

// Test backend that reaches HKEY_CURRENT_USER through the raw registry API, so a test can plant a
// value of any type and read back the exact type that was stored, whatever platform::registry
// does.
class winBackend : public regBackend {
  public:
    // The code under test gets the real current-user registry, the same store that put and get
    // read and write directly.
    platform::registry& reg() override { return platform::currentUserRegistry(); }

    void put(const std::string& path, const std::string& name, const regValue& v) override {
        HKEY k;
        // Creates the key and any missing parent keys; if that fails, put returns without writing
        // anything.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, platform::win::widen(path).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
            return;
        std::wstring n = platform::win::widen(name);
        switch (v.type) {
            case regType::sz:
            case regType::expandSz: {
                std::wstring s = platform::win::widen(v.text);
                // The byte count includes the terminating null at two bytes per UTF-16 unit, so
                // "ab" is written as 6 bytes.
                RegSetValueExW(k, n.c_str(), 0, v.type == regType::sz ? REG_SZ : REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(s.c_str()),
                               static_cast<DWORD>((s.size() + 1) * 2));
                break;
            }
            case regType::dword: {
                // REG_DWORD holds 32 bits, so only what survives the cast to DWORD is stored.
                DWORD d = static_cast<DWORD>(v.number);
                RegSetValueExW(k, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d),
                               sizeof d);
                break;
            }
            // Writes the 8 bytes found at v.number as they are.
            case regType::qword:
                RegSetValueExW(k, n.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v.number),
                               8);
                break;
            // The text's bytes are stored verbatim, embedded nulls included, because the length
            // comes from the string's size and not from a terminator.
            case regType::binary:
                RegSetValueExW(k, n.c_str(), 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(v.text.data()),
                               static_cast<DWORD>(v.text.size()));
                break;
            // A none value means deletion: the value is removed and the key it sat in stays.
            case regType::none:
                RegDeleteValueW(k, n.c_str());
                break;
        }
        RegCloseKey(k);
    }

    // Returns a default regValue when the key cannot be opened or the value does not exist.
    regValue get(const std::string& path, const std::string& name) override {
        HKEY k;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, platform::win::widen(path).c_str(), 0, KEY_QUERY_VALUE,
                          &k) != ERROR_SUCCESS)
            return {};
        std::wstring n = platform::win::widen(name);
        DWORD type = 0, size = 0;
        regValue out;
        // The first query passes no buffer and only learns the size in bytes; the second fills a
        // buffer of exactly that size.
        if (RegQueryValueExW(k, n.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            std::string buf(size, '\0');
            RegQueryValueExW(k, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size);
            switch (type) {
                case REG_SZ:
                case REG_EXPAND_SZ: {
                    // Stored strings usually end in nulls: 6 bytes give 3 units, "ab\0", and the
                    // loop trims that to "ab".
                    std::wstring w(reinterpret_cast<const wchar_t*>(buf.data()), size / 2);
                    while (!w.empty() && w.back() == L'\0') w.pop_back();
                    out = {type == REG_SZ ? regType::sz : regType::expandSz,
                           platform::win::narrow(w), 0};
                    break;
                }
                case REG_DWORD: {
                    DWORD d = 0;
                    std::memcpy(&d, buf.data(), sizeof d);
                    out = {regType::dword, "", d};
                    break;
                }
                case REG_QWORD: {
                    uint64_t q = 0;
                    std::memcpy(&q, buf.data(), sizeof q);
                    out = {regType::qword, "", q};
                    break;
                }
                // Every other registry type, REG_BINARY included, comes back as binary carrying
                // the raw bytes.
                default:
                    out = {regType::binary, buf, 0};
            }
        }
        RegCloseKey(k);
        return out;
    }

    // Deletion goes through put with a default-constructed regValue, so it deletes only when that
    // value's type reaches put's regType::none branch.
    void remove(const std::string& path, const std::string& name) override {
        put(path, name, regValue{});
    }
};

}  // namespace

std::unique_ptr<regBackend> makeWindowsBackend() {
    return std::make_unique<winBackend>();
}

}  // namespace tallwyn::testing
