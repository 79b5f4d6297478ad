// The kernel's termios2 view of a port, kept out of files that include <termios.h>.
#include "termios2_probe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

portSettings readPortSettings(int fd) {
    struct termios2 t {};
    portSettings s;
    if (::ioctl(fd, TCGETS2, &t) != 0) return s;
    s.ok = true;
    s.inRate = t.c_ispeed;
    s.outRate = t.c_ospeed;
    s.eightBits = (t.c_cflag & CSIZE) == CS8;
    s.noParityOneStopNoFlow = (t.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0;
    return s;
}
