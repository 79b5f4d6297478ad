#pragma once

#include <filesystem>

#include "common/error.h"

namespace tallwyn::platform {

// The full path of the running executable.
Result<std::filesystem::path> executablePath();

}  // namespace tallwyn::platform
