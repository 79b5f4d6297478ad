#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tallwyn {

// The process-wide line logger. Each line is "YYYY/MM/DD HH:MM:SS.uuuuuu message\n",
// written with one write per destination under one lock, so lines never interleave.
class Logger {
  public:
    // Destinations: the log file (may be null) and, when mirror is set, standard error
    // after the file. With neither, lines are discarded.
    void setDestination(std::FILE* file, bool mirrorToStderr);
    void write(std::string_view message);

    // Formats one line with the current local time (exposed for tests).
    static std::string formatLine(std::string_view message);

  private:
    std::FILE* file_ = nullptr;
    bool stderr_ = false;
};

Logger& logger();

void logLine(std::string_view message);
// Writes the line and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace tallwyn
