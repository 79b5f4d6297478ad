#include "platform/serial.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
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

error_code openSerialPort(asio::serial_port& port, const std::string& name, unsigned baud) {
    error_code ec;
    port.open(name, ec);
    if (ec) return ec;
    int fd = port.native_handle();
    // Drop DTR and RTS as early as the system lets us; a port without modem lines refuses.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
    using sp = asio::serial_port_base;
    port.set_option(sp::baud_rate(baud), ec);
    if (!ec) port.set_option(sp::character_size(8), ec);
    if (!ec) port.set_option(sp::parity(sp::parity::none), ec);
    if (!ec) port.set_option(sp::stop_bits(sp::stop_bits::one), ec);
    if (!ec) port.set_option(sp::flow_control(sp::flow_control::none), ec);
    if (ec) {
        error_code ignored;
        port.close(ignored);
        return ec;
    }
    return {};
}

error_code setModemLinesOff(asio::serial_port& port) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(port.native_handle(), TIOCMBIC, &lines) != 0)
        return error_code(errno, boost::system::system_category());
    return {};
}

error_code discardInput(asio::serial_port& port) {
    if (::tcflush(port.native_handle(), TCIFLUSH) != 0)
        return error_code(errno, boost::system::system_category());
    return {};
}

}  // namespace tallwyn::platform
