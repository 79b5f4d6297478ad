#include "app/logfile.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "platform/paths.h"

namespace tallwyn {

namespace fs = std::filesystem;

fs::path logDir() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (base && *base) return fs::path(base) / "TallwynLink";
    return platform::localStateFallback() / "TallwynLink";
}

void setupLog(bool console) {
    std::error_code ec;
    fs::path dir = logDir();
    fs::create_directories(dir, ec);
    fs::path file = dir / "tallwyn-link.log";
    fs::path old = file;
    old += ".old";
    fs::rename(file, old, ec);
    std::FILE* f = std::fopen(file.string().c_str(), "wb");
    logger().setDestination(f, console);
}

}  // namespace tallwyn
