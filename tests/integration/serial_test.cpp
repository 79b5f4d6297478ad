// Serial ports as the helper opens them, against other programs on the same machine.

#include "platform/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "termios2_probe.h"

namespace {

// A pseudo-terminal whose device side is left for the code under test to open.
struct ptyPair {
    int master = -1;
    std::string path;
    ptyPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        path = ::ptsname(master);
        ::chmod(path.c_str(), 0666);
    }
    ~ptyPair() { ::close(master); }
};

// What another program gets when it opens `path`: 0 when it could, else the errno.
// Runs as an unprivileged user when we are root, as a user's serial monitor would.
int otherProgramOpens(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(100);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another open of `path` can take the advisory lock that exclusive serial
// tools take (root's included).
bool otherProgramLocks(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

using tallwyn::platform::closeSerialPort;
using tallwyn::platform::openSerialPort;

TEST(SerialPort, HeldExclusivelyUntilClosed) {
    ptyPair dev;
    boost::asio::io_context io;
    boost::asio::serial_port port(io);
    ASSERT_FALSE(openSerialPort(port, dev.path, 115200));

    EXPECT_EQ(otherProgramOpens(dev.path), EBUSY);
    EXPECT_FALSE(otherProgramLocks(dev.path));
    // Not handed to programs the helper starts.
    EXPECT_TRUE(::fcntl(port.native_handle(), F_GETFD) & FD_CLOEXEC);

    closeSerialPort(port);
    EXPECT_EQ(otherProgramOpens(dev.path), 0);
    EXPECT_TRUE(otherProgramLocks(dev.path));
    // And we can take it again.
    ASSERT_FALSE(openSerialPort(port, dev.path, 115200));
    closeSerialPort(port);
}

TEST(SerialPort, APortAnotherProgramHoldsIsRefusedAsBusy) {
    ptyPair dev;
    int monitor = ::open(dev.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(monitor, 0);
    ASSERT_EQ(::flock(monitor, LOCK_EX | LOCK_NB), 0);

    boost::asio::io_context io;
    boost::asio::serial_port port(io);
    auto ec = openSerialPort(port, dev.path, 115200);
    EXPECT_EQ(ec.value(), EBUSY) << ec.message();
    EXPECT_FALSE(port.is_open());

    ::close(monitor);
    EXPECT_FALSE(openSerialPort(port, dev.path, 115200));
    closeSerialPort(port);
}

// Rates with and without a fixed B... constant all open, and the port runs at that rate.
TEST(SerialPort, AnyBaudRateOpens) {
    ptyPair dev;
    for (unsigned rate : {9600u, 115200u, 250000u, 500000u, 1000000u, 74880u}) {
        boost::asio::io_context io;
        boost::asio::serial_port port(io);
        auto ec = openSerialPort(port, dev.path, rate);
        ASSERT_FALSE(ec) << rate << ": " << ec.message();
        auto st = readPortSettings(port.native_handle());
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.outRate, rate);
        EXPECT_EQ(st.inRate, rate);
        EXPECT_TRUE(st.eightBits) << rate;
        EXPECT_TRUE(st.noParityOneStopNoFlow) << rate;
        closeSerialPort(port);
    }
}

// The network thread reads and writes an open port directly: neither may ever wait, even
// after the event loop has used the port.
TEST(SerialPort, ReadsAndWritesWhatIsThereWithoutWaiting) {
    using tallwyn::platform::readWaiting;
    using tallwyn::platform::writeWaiting;
    ptyPair dev;
    boost::asio::io_context io;
    boost::asio::serial_port port(io);
    ASSERT_FALSE(openSerialPort(port, dev.path, 115200));
    // From the start, before the event loop has touched it, and after.
    ASSERT_TRUE(::fcntl(port.native_handle(), F_GETFL) & O_NONBLOCK);
    std::vector<std::string> reads;
    EXPECT_FALSE(readWaiting(port, reads, 4096, 8));
    EXPECT_TRUE(reads.empty());

    ASSERT_EQ(::write(dev.master, "x", 1), 1);
    char one = 0;
    boost::asio::async_read(port, boost::asio::buffer(&one, 1), [](auto, size_t) {});
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(one, 'x');
    ASSERT_TRUE(::fcntl(port.native_handle(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(readWaiting(port, reads, 4096, 8));
    EXPECT_TRUE(reads.empty());

    std::string sent;
    for (int i = 0; i < 6000; ++i) sent += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(dev.master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string got;
    for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
        reads.clear();
        ASSERT_FALSE(readWaiting(port, reads, 4096, 8));
        for (const auto& r : reads) {
            EXPECT_LE(r.size(), 4096u);
            got += r;
        }
        if (reads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, sent);

    // Nobody reads the far side: the port fills up and then takes nothing, at once.
    std::string block(4096, 'w');
    size_t taken = 0;
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
        const boost::asio::const_buffer one = boost::asio::buffer(block);
        auto [n, ec] = writeWaiting(port, std::span(&one, 1));
        ASSERT_FALSE(ec) << ec.message();
        taken += n;
        full = n == 0;
    }
    EXPECT_TRUE(full);
    ASSERT_GT(taken, 0u);
    // What it said it took is what the device gets.
    std::string arrived;
    char buf[4096];
    while (arrived.size() < taken) {
        pollfd p{dev.master, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(dev.master, buf, sizeof buf);
        if (n <= 0) break;
        arrived.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(arrived, std::string(taken, 'w'));
    closeSerialPort(port);
}
