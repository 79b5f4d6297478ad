/*
 * The log folder is TallwynLink under LOCALAPPDATA when that is set and non-empty, otherwise under
 * the local-state fallback.
 */
#include <cstdlib>

#include "platform/paths.h"

namespace tallwyn::platform {

std::filesystem::path logDir() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (base && *base) return std::filesystem::path(base) / "TallwynLink";
    return localStateFallback() / "TallwynLink";
}

}  // namespace tallwyn::platform
