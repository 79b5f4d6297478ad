/*
 * Points the shared logger at an anonymous temporary file while the object lives, so a test can
 * read back everything logged meanwhile; text() rereads the whole file from the start on each
 * call, and waitFor() polls it.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/log.h"

namespace tallwyn::testing {

// Collects the process-wide log in a temporary file while it lives.
class logCapture {
  public:
    logCapture() : file_(std::tmpfile()) { logger().setDestination(file_, false); }
    ~logCapture() {
        // Detached before the close, so the logger never writes to a closed stream.
        logger().setDestination(nullptr, false);
        if (file_) std::fclose(file_);
    }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        // Back to the end, so later log writes append instead of overwriting what was just read.
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

    // Waits until the log holds `needle`, at most `limit`.
    bool waitFor(const std::string& needle,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    std::FILE* file_;
};

}  // namespace tallwyn::testing
