/*
 * Rotates the log and opens a fresh file, then points the process-wide logger at it.
 */
#include "app/logfile.h"

#include <cstdio>

#include "common/log.h"
#include "platform/paths.h"

namespace tallwyn {

namespace fs = std::filesystem;

void setupLog(bool console) {
    std::error_code ec;
    fs::path dir = platform::logDir();
    (void)platform::makeFolders(dir);
    fs::path file = dir / "tallwyn-link.log";
    fs::path old = file;
    old += ".old";
    // Failure is ignored through ec, for example when no earlier log exists.
    fs::rename(file, old, ec);
    std::FILE* f = platform::createFileForWriting(file);
    logger().setDestination(f, console);
}

}  // namespace tallwyn
