/*
 * Reads the /proc/self/exe link to get the running executable's full path, failing with the
 * filesystem error's text.
 */
#include "platform/exepath.h"

#include <system_error>

namespace tallwyn::platform {

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

}  // namespace tallwyn::platform
