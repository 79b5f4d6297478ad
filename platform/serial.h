#pragma once

#include <boost/asio/serial_port.hpp>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tallwyn::platform {

// One serial port as the operating system reports it.
struct serialPortDetails {
    std::string name;  // the name that opens it (COM5, /dev/ttyUSB0)
    bool isUSB = false;
    std::string vid;  // hexadecimal text, as the system gives it
    std::string pid;
    std::string serialNumber;
    std::string description;  // friendly name or USB product name
};

// The system's serial ports, in the system's order.
Result<std::vector<serialPortDetails>> enumerateSerialPorts();

// Opens `name` at `baud` (any rate the driver takes), 8 data bits, no parity, 1 stop
// bit, no flow control, with DTR and RTS kept off as far as the system allows. The port
// is taken exclusively: a port another program holds fails with "busy", and other
// programs cannot open it while we hold it. On failure the port is left closed.
boost::system::error_code openSerialPort(boost::asio::serial_port& port, const std::string& name,
                                         unsigned baud);

// Sets the read time-out the reads rely on. Separate from opening so that its failure
// can be told apart from a failed open.
boost::system::error_code setReadTimeouts(boost::asio::serial_port& port);

// Gives up exclusive use and closes the port; a pending read fails.
void closeSerialPort(boost::asio::serial_port& port);

// Clears DTR and RTS. Ports without modem lines (pseudo-terminals) refuse; callers
// ignore the result.
boost::system::error_code setModemLinesOff(boost::asio::serial_port& port);

// Reads what the port has already received, without waiting: one read of up to `size`
// bytes per entry appended to `out`, until a read comes back short or `out` holds
// `limit` entries. Where the system offers no such read, reads nothing. An error other
// than "nothing there yet" is returned after the entries read before it.
boost::system::error_code readWaiting(boost::asio::serial_port& port, std::vector<std::string>& out,
                                      size_t size, size_t limit);

// Writes as much of `data`, in order, as the port takes without waiting, in one call.
// Where the system offers no such write, writes nothing. A port that takes nothing now
// is not an error.
std::pair<size_t, boost::system::error_code> writeWaiting(
    boost::asio::serial_port& port, std::span<const boost::asio::const_buffer> data);

// Throws away input the port has received but nobody has read yet.
boost::system::error_code discardInput(boost::asio::serial_port& port);

}  // namespace tallwyn::platform
