/*
 * Puts logs in a TallwynLink folder under LOCALAPPDATA, or under the temporary folder when that
 * variable is unset or empty.
 */
#include <cstdlib>

#include "platform/paths.h"

namespace tallwyn::platform {

std::filesystem::path logDir() {
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (base && *base) return std::filesystem::path(base) / L"TallwynLink";
    return localStateFallback() / L"TallwynLink";
}

}  // namespace tallwyn::platform
