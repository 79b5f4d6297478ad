// Kept apart from every file that includes <termios.h>: the kernel's termios2 header
// redefines the C library's termios types.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tallwyn::platform {

// Sets both directions to `baud` through the kernel's free-rate interface, which takes
// rates that have no B... constant (250000 for printers and the like).
int setAnyBaudRate(int fd, unsigned baud) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

}  // namespace tallwyn::platform
