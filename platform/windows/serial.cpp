/*
 * Lists, opens and configures serial ports on Windows. enumerateSerialPorts first collects COM
 * ports from the Ports setup class and reads their USB identity from device instance IDs, using
 * the parent device for composite functions. It then adds ports found only in the SERIALCOMM
 * device map. openSerialPort opens a port for overlapped I/O and sets raw 8N1 at the requested
 * rate, with flow control off and modem lines held low. It then hands the handle to a Boost.Asio
 * serial port. State, timeout and purge calls go through commConfig, so they can be replaced.
 */
#include "platform/serial.h"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>

#include "platform/windows/instanceid.h"
#include "platform/windows/serialcalls.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {

namespace win {
// Holds the real Windows calls by default. openSerialPort, setReadTimeouts and discardInput call
// through this table.
commCalls commConfig = {&GetCommState, &SetCommState, &SetCommTimeouts, &PurgeComm};
}  // namespace win

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The setup class of serial and parallel ports ("Ports").
const GUID portsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

error_code lastErrorCode() {
    return error_code(static_cast<int>(GetLastError()), boost::system::system_category());
}

// Returns empty on any failure or a non-string type. The spare character and the wcsnlen trim cope
// with data that has no NUL, or that has text after one.
std::wstring regString(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    v.resize(wcsnlen(v.c_str(), v.size()));
    return v;
}

std::wstring deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD prop) {
    wchar_t buf[512];
    DWORD type = 0, size = 0;
    // One character less than the buffer is offered, so the terminator written below always fits.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, prop, &type, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - sizeof(wchar_t), &size))
        return {};
    if (type != REG_SZ) return {};
    buf[size / sizeof(wchar_t)] = L'\0';
    return buf;
}

std::string instanceID(DEVINST inst) {
    wchar_t buf[MAX_DEVICE_ID_LEN + 1];
    // The call is given one character less than the buffer, and the last slot is set to NUL
    // whatever it returns.
    if (CM_Get_Device_IDW(inst, buf, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    buf[MAX_DEVICE_ID_LEN] = L'\0';
    return win::narrow(buf);
}

bool sameName(const std::string& a, const std::string& b) {
    // Compares with case ignored, so "com" matches "COM". Strings of different length never match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

// Ports that the setup classes know, with the USB identity taken from the device IDs.
Status setupPorts(std::vector<serialPortDetails>& out) {
    HDEVINFO set = SetupDiGetClassDevsW(&portsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return fail("cannot list serial ports: " + win::errorText(GetLastError()));
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        // A device without a readable device key is skipped rather than failing the listing.
        if (key == INVALID_HANDLE_VALUE) continue;
        std::string name = win::narrow(regString(key, L"PortName"));
        RegCloseKey(key);
        // The same class holds printer ports (LPT1).
        if (name.size() < 4 || !sameName(name.substr(0, 3), "COM")) continue;

        serialPortDetails d;
        d.name = name;
        d.description = win::narrow(deviceProperty(set, dev, SPDRP_FRIENDLYNAME));
        // Falls back to the device description when there is no friendly name.
        if (d.description.empty())
            d.description = win::narrow(deviceProperty(set, dev, SPDRP_DEVICEDESC));
        auto usb = win::parseInstanceID(instanceID(dev.DevInst));
        // The parent's serial is used only when the parent is a USB device with its own serial and
        // the same vendor and product. This keeps an unrelated parent's serial off the port.
        if (usb.serialOnParent) {
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, dev.DevInst, 0) == CR_SUCCESS) {
                auto p = win::parseInstanceID(instanceID(parent));
                if (p.isUSB && !p.serialOnParent && p.vid == usb.vid && p.pid == usb.pid)
                    usb.serial = p.serial;
            }
        }
        d.isUSB = usb.isUSB;
        d.vid = usb.vid;
        d.pid = usb.pid;
        d.serialNumber = usb.serial;
        out.push_back(std::move(d));
    }
    SetupDiDestroyDeviceInfoList(set);
    return {};
}

// Ports that drivers publish in the device map without a setup entry (virtual ports,
// and every port under Wine). Listed as non-USB.
void deviceMapPorts(std::vector<serialPortDetails>& out) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return;
    // The cap of 4096 bounds the loop even if the key keeps reporting entries.
    for (DWORD i = 0; i < 4096; ++i) {
        wchar_t valueName[256];
        DWORD nameLen = static_cast<DWORD>(std::size(valueName));
        wchar_t data[256];
        // One character is held back so a terminator can always be written after the data.
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        LONG rc = RegEnumValueW(key, i, valueName, &nameLen, nullptr, &type,
                                reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize / sizeof(wchar_t)] = L'\0';
        std::string name = win::narrow(data);
        if (name.empty()) continue;
        // A port already found by the setup listing is not listed twice, compared with case
        // ignored.
        bool known = std::any_of(out.begin(), out.end(),
                                 [&](const auto& d) { return sameName(d.name, name); });
        if (known) continue;
        serialPortDetails d;
        d.name = name;
        out.push_back(std::move(d));
    }
    RegCloseKey(key);
}

}  // namespace

Result<std::vector<serialPortDetails>> enumerateSerialPorts() {
    std::vector<serialPortDetails> out;
    // A failed setup listing fails the whole call, while device map problems only leave ports out.
    if (auto st = setupPorts(out); !st) return std::unexpected(st.error());
    deviceMapPorts(out);
    return out;
}

error_code openSerialPort(asio::serial_port& port, const std::string& name, unsigned baud) {
    std::wstring path = win::widen(name);
    // Plain names get the device prefix, so "COM3" becomes \\.\COM3. Names that already start with
    // two backslashes are kept as they are.
    if (path.rfind(L"\\\\", 0) != 0) path = L"\\\\.\\" + path;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrorCode();
    // The guard closes the handle on every early return until release hands it to port.
    win::handleGuard guard(h);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!win::commConfig.getCommState(h, &dcb)) return lastErrorCode();
    // The current settings are read first, so fields not set here keep the driver's values.
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // Boards reset or enter their boot loader on DTR/RTS edges: keep both lines down.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!win::commConfig.setCommState(h, &dcb)) return lastErrorCode();

    error_code ec;
    port.assign(h, ec);
    if (ec) return ec;
    // port now owns the handle, and release stops the guard from closing it.
    guard.release();
    return {};
}

error_code setReadTimeouts(asio::serial_port& port) {
    // A read waits for the first byte, then returns what has arrived (socket-like);
    // callers cancel reads instead of polling with a time-out.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 1;
    if (!win::commConfig.setCommTimeouts(port.native_handle(), &t)) return lastErrorCode();
    return {};
}

void closeSerialPort(asio::serial_port& port) {
    error_code ignored;
    port.close(ignored);
}

error_code setModemLinesOff(asio::serial_port& port) {
    HANDLE h = port.native_handle();
    error_code first;
    if (!EscapeCommFunction(h, CLRDTR)) first = lastErrorCode();
    // Both lines are cleared even if the first call fails, and the first error is the one
    // returned.
    if (!EscapeCommFunction(h, CLRRTS) && !first) first = lastErrorCode();
    return first;
}

// Reads go through the completion port only; what arrives meanwhile waits for the next.
error_code readWaiting(asio::serial_port&, std::vector<std::string>&, size_t, size_t) {
    // Reports success without touching the port or the vector.
    return {};
}

std::pair<size_t, error_code> writeWaiting(asio::serial_port&,
                                           std::span<const asio::const_buffer>) {
    // Reports nothing written and no error.
    return {0, {}};
}

error_code discardInput(asio::serial_port& port) {
    // Aborts pending reads and drops buffered input, and leaves output alone.
    if (!win::commConfig.purgeComm(port.native_handle(), PURGE_RXABORT | PURGE_RXCLEAR))
        return lastErrorCode();
    return {};
}

}  // namespace tallwyn::platform
