/*
 * Formats timestamped lines and writes them to the process-wide logger. One mutex guards the
 * logger's destinations, and the timestamp is built before that lock is taken.
 */
#include "common/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tallwyn {

namespace {
std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}
}  // namespace

void Logger::setDestination(std::FILE* file, bool mirrorToStderr) {
    std::lock_guard lock(logMutex());
    // The stream is unbuffered, so each line's single fwrite reaches the file without waiting for
    // a flush.
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    file_ = file;
    stderr_ = mirrorToStderr;
}

std::string Logger::formatLine(std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    // The remainder keeps the sign of a time before the epoch; adding one second maps, for
    // example, -1 to 999999.
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    std::tm tm{};
    {
        // std::localtime shares a static buffer; the lock keeps our own callers apart.
        static std::mutex tmMu;
        std::lock_guard lock(tmMu);
        tm = *std::localtime(&secs);
    }
    char head[96];
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    std::string line = head;
    line.append(message);
    // A newline is added only when the message lacks one, so "done\n" still ends in a single
    // newline.
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

void Logger::write(std::string_view message) {
    std::string line = formatLine(message);
    std::lock_guard lock(logMutex());
    if (file_) std::fwrite(line.data(), 1, line.size(), file_);
    if (stderr_) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

Logger& logger() {
    static Logger instance;
    return instance;
}

void logLine(std::string_view message) {
    logger().write(message);
}

void logFatal(std::string_view message) {
    logger().write(message);
    // _Exit runs no exit handlers and flushes nothing, so every open output stream is flushed here
    // first.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace tallwyn
