#include "platform/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "platform/linux/sysfs.h"

namespace tallwyn::platform {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string readAttr(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    if (!in || !std::getline(in, s)) return {};
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Walks up from a tty's device towards the root until a USB device (a folder with
// idVendor and idProduct) is found.
bool findUSBParent(fs::path dev, serialPortDetails& d) {
    std::error_code ec;
    for (int depth = 0; depth < 8 && !dev.empty() && dev != dev.root_path(); ++depth) {
        if (fs::exists(dev / "idVendor", ec) && fs::exists(dev / "idProduct", ec)) {
            d.isUSB = true;
            d.vid = readAttr(dev / "idVendor");
            d.pid = readAttr(dev / "idProduct");
            d.serialNumber = readAttr(dev / "serial");
            d.description = readAttr(dev / "product");
            return true;
        }
        dev = dev.parent_path();
    }
    return false;
}

}  // namespace

Result<std::vector<serialPortDetails>> enumerateSerialPorts() {
    return enumerateSerialPortsIn("/sys/class/tty", "/dev");
}

Result<std::vector<serialPortDetails>> enumerateSerialPortsIn(const fs::path& root,
                                                              const fs::path& devDir) {
    std::vector<serialPortDetails> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(root, ec)) names.push_back(entry.path().filename());
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path tty = root / name;
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!fs::exists(tty / "device", ec)) continue;
        // Legacy UART slots with no chip report type 0.
        if (fs::exists(tty / "type", ec) && readAttr(tty / "type") == "0") continue;
        serialPortDetails d;
        d.name = (devDir / name).string();
        fs::path dev = fs::canonical(tty / "device", ec);
        if (!ec) findUSBParent(dev, d);
        out.push_back(std::move(d));
    }
    return out;
}

int setAnyBaudRate(int fd, unsigned baud);  // anybaud.cpp

namespace {

error_code lastError() {
    return error_code(errno, boost::system::system_category());
}

// Raw 8N1 with no flow control, the receiver on and modem status lines ignored.
error_code configure(int fd, unsigned baud) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return lastError();
    ::cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_iflag |= IGNPAR;
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return lastError();
    if (int e = setAnyBaudRate(fd, baud)) return error_code(e, boost::system::system_category());
    return {};
}

}  // namespace

error_code openSerialPort(asio::serial_port& port, const std::string& name, unsigned baud) {
    // Not inherited by programs the helper starts, and not our controlling terminal. Never
    // blocking, for its whole life: the network thread also reads and writes it directly
    // (readWaiting, writeWaiting), and nothing here clears the flag.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError();
    auto failWith = [&](error_code ec) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return ec;
    };
    // One owner per port against other programs too: TIOCEXCL refuses later opens by
    // unprivileged programs, and the advisory lock is what exclusive opens of common
    // serial tools and libraries take, root's included. A lock someone else holds means
    // the port is in use.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) return failWith(lastError());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno == EWOULDBLOCK ? EBUSY : errno;
        return failWith(error_code(e, boost::system::system_category()));
    }
    // Drop DTR and RTS as early as the system lets us; a port without modem lines refuses.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
    if (auto ec = configure(fd, baud)) return failWith(ec);
    error_code ec;
    port.assign(fd, ec);
    if (ec) return failWith(ec);
    return {};
}

void closeSerialPort(asio::serial_port& port) {
    if (!port.is_open()) return;
    // The exclusive flag outlives the descriptor on some terminals (a pseudo-terminal
    // whose far side stays open); clear it so the port can be opened again.
    (void)::ioctl(port.native_handle(), TIOCNXCL);
    error_code ignored;
    port.close(ignored);
}

// Reads complete as bytes arrive and end when the port is closed; nothing to set.
error_code setReadTimeouts(asio::serial_port&) {
    return {};
}

error_code setModemLinesOff(asio::serial_port& port) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(port.native_handle(), TIOCMBIC, &lines) != 0)
        return error_code(errno, boost::system::system_category());
    return {};
}

error_code readWaiting(asio::serial_port& port, std::vector<std::string>& out, size_t size,
                       size_t limit) {
    // Safe on the network thread: the port was opened non-blocking.
    int fd = port.native_handle();
    std::string buf;
    while (out.size() < limit) {
        buf.resize(size);
        ssize_t n = ::read(fd, buf.data(), size);
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            out.push_back(std::move(buf));
            // A terminal hands over one byte less than its buffer; only a small read
            // says the driver has nothing more.
            if (static_cast<size_t>(n) < size / 2) return {};
            continue;
        }
        if (n == 0) return asio::error::eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return error_code(errno, boost::system::system_category());
    }
    return {};
}

std::pair<size_t, error_code> writeWaiting(asio::serial_port& port,
                                           std::span<const asio::const_buffer> data) {
    int fd = port.native_handle();
    // Safe on the network thread: the port was opened non-blocking.
    if (data.empty()) return {0, {}};
    std::array<iovec, 64> iov;
    size_t count = std::min(data.size(), iov.size());
    for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<void*>(data[i].data()), data[i].size()};
    for (;;) {
        ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
        if (n >= 0) return {static_cast<size_t>(n), {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
        return {0, error_code(errno, boost::system::system_category())};
    }
}

error_code discardInput(asio::serial_port& port) {
    if (::tcflush(port.native_handle(), TCIFLUSH) != 0)
        return error_code(errno, boost::system::system_category());
    return {};
}

}  // namespace tallwyn::platform
