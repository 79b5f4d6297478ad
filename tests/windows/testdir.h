/*
 * Gives the tests temporary folders and whole-file I/O. tempDir creates a uniquely named folder
 * under the system temporary directory and deletes it, with everything in it, when destroyed.
 * readAll and writeAll move a file's bytes in and out unchanged.
 */
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/log.h"
#include "tests/support/logcapture.h"

namespace tallwyn::testing {

// A fresh folder under the temporary folder, removed at the end.
class tempDir {
  public:
    tempDir() {
        // The name joins a random number with a process-wide counter, so folders made in one
        // process never share a name even if the random numbers repeat.
        static std::atomic<int> n{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tallwyn-test-" + std::to_string(rd()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path_);
    }
    ~tempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& p, const std::string& s) {
    // The parent folder is not created, so callers must create it first.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

}  // namespace tallwyn::testing
