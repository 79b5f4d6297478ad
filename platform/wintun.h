#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include "common/error.h"

namespace tallwyn::platform {

// The Wintun driver library this executable carries; empty when the build had none.
std::span<const unsigned char> wintunDLL();

// Makes sure wintun.dll beside the executable holds exactly the carried bytes, writing
// them when the file is missing or different.
Status ensureWintun();
Status ensureWintunWith(std::span<const unsigned char> carried,
                        const std::function<Result<std::filesystem::path>()>& exePath);

}  // namespace tallwyn::platform
