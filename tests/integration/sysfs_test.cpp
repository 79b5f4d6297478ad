/*
 * Builds a throwaway tree shaped like sysfs, with device directories and a class/tty directory of
 * entries pointing into them, and runs enumerateSerialPortsIn over it. The checks cover which tty
 * entries come back as ports, in what order, and which USB attributes each carries. A class
 * directory that does not exist must give an empty list rather than an error.
 */
#include "platform/linux/sysfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tallwyn::platform;

namespace {
// Creates the parent directories first, and ends the text with a newline as sysfs attribute files
// do.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}
}  // namespace

// A sysfs-shaped tree: a CP210x on USB, an on-board UART, an empty legacy UART slot, a
// virtual console and a USB modem with no serial number.
TEST(Sysfs, ListsDevicePortsWithTheirUSBIdentity) {
    // mkdtemp fills in the XXXXXX in place, so each run gets its own root, and the host's /sys is
    // never read.
    char tmpl[] = "/tmp/tallwyn-sysfs-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::path devices = root / "devices";
    // The USB attributes sit on the device directory "1-2", while the tty hangs one level deeper
    // under its interface "1-2:1.0".
    fs::path usb = devices / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2";
    put(usb / "idVendor", "10c4");
    put(usb / "idProduct", "ea60");
    put(usb / "serial", "0001");
    put(usb / "product", "CP2102N USB to UART Bridge Controller");
    fs::create_directories(usb / "1-2:1.0" / "ttyUSB0");
    // This device has no serial or product file, so its port must come back with an empty serial
    // number.
    fs::path usb2 = devices / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-3";
    put(usb2 / "idVendor", "1a86");
    put(usb2 / "idProduct", "7523");
    fs::create_directories(usb2 / "1-3:1.0");
    fs::path pnp = devices / "pnp0" / "00:01";
    fs::create_directories(pnp);
    fs::path platformDev = devices / "platform" / "serial8250";
    fs::create_directories(platformDev);

    fs::path cls = root / "class" / "tty";
    // The device symlink is made only for a non-empty device, and the type file only for a
    // non-empty type, so tty1 gets neither.
    auto tty = [&](const std::string& name, const fs::path& device, const std::string& type) {
        fs::create_directories(cls / name);
        if (!device.empty()) fs::create_directory_symlink(device, cls / name / "device");
        if (!type.empty()) put(cls / name / "type", type);
    };
    tty("ttyUSB0", usb / "1-2:1.0", "");
    tty("ttyS0", pnp, "4");
    tty("ttyS1", platformDev, "0");
    tty("tty1", "", "");
    tty("ttyCH341USB0", usb2 / "1-3:1.0", "");

    auto ports = enumerateSerialPortsIn(cls, "/dev");
    ASSERT_TRUE(ports);
    // Three of the five entries are listed: ttyS1, with type "0", and tty1, with no device link,
    // are not. The rest come back sorted by name.
    ASSERT_EQ(ports->size(), 3u);
    const auto& ch = (*ports)[0];
    EXPECT_EQ(ch.name, "/dev/ttyCH341USB0");
    EXPECT_TRUE(ch.isUSB);
    EXPECT_EQ(ch.vid, "1a86");
    EXPECT_EQ(ch.serialNumber, "");
    const auto& s0 = (*ports)[1];
    EXPECT_EQ(s0.name, "/dev/ttyS0");
    EXPECT_FALSE(s0.isUSB);
    const auto& cp = (*ports)[2];
    EXPECT_EQ(cp.name, "/dev/ttyUSB0");
    EXPECT_TRUE(cp.isUSB);
    EXPECT_EQ(cp.vid, "10c4");
    EXPECT_EQ(cp.pid, "ea60");
    EXPECT_EQ(cp.serialNumber, "0001");
    EXPECT_EQ(cp.description, "CP2102N USB to UART Bridge Controller");

    // A missing class directory still yields a result, and that result is empty.
    EXPECT_TRUE(enumerateSerialPortsIn(root / "missing", "/dev")->empty());
    fs::remove_all(root);
}
