#include "app/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/log.h"

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The descriptor flags of this process's open descriptor for `target`; -1 when none.
int fdFlagsFor(const fs::path& target) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto to = fs::read_symlink(e.path(), ec);
        if (!ec && to == target) return ::fcntl(std::stoi(e.path().filename()), F_GETFD);
    }
    return -1;
}

}  // namespace

// Even under a umask that masks nothing, the log is not writable by other users, and a
// program the helper starts does not inherit it.
TEST(LogFile, FolderAndFileAreOwnerWritableOnlyAndNotInherited) {
    char tmpl[] = "/tmp/logfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path base = tmpl;
    fs::path appdata = base / "deep" / "appdata";
    ::setenv("LOCALAPPDATA", appdata.c_str(), 1);
    mode_t old = ::umask(0);
    tallwyn::setupLog(false);
    ::umask(old);
    tallwyn::logLine("hello");

    fs::path dir = appdata / "TallwynLink";
    fs::path file = dir / "tallwyn-link.log";
    EXPECT_EQ(modeOf(base / "deep"), 0755u);
    EXPECT_EQ(modeOf(appdata), 0755u);
    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(modeOf(file), 0644u);
    int flags = fdFlagsFor(file);
    ASSERT_GE(flags, 0) << "the log file is not open";
    EXPECT_TRUE(flags & FD_CLOEXEC);

    tallwyn::logger().setDestination(nullptr, false);
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(base);
}
