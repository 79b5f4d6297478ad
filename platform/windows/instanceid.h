#pragma once

#include <string>

namespace tallwyn::platform::win {

// What a device instance ID ("USB\VID_10C4&PID_EA60\0001",
// "FTDIBUS\VID_0403+PID_6001+A9XK2LQ1A\0000") tells about a serial port's USB identity.
struct usbIdentity {
    bool isUSB = false;
    std::string vid, pid, serial;
    // The ID names a USB function of a composite device (or the driver generated the
    // last part): the serial number is on the parent device's ID.
    bool serialOnParent = false;
};

usbIdentity parseInstanceID(const std::string& id);

}  // namespace tallwyn::platform::win
