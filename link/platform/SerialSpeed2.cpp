// Only the kernel's terminal header here: it must not meet <termios.h>.
#include "platform/SerialSpeed2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace korlink {

int SerialSetSpeed2(int fd, int speed)
{
  if (speed <= 0)
    return EINVAL;
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0)
    return errno;
  // CIBAUD cleared: the input speed follows the output speed.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = static_cast<speed_t>(speed);
  tio.c_ospeed = static_cast<speed_t>(speed);
  if (ioctl(fd, TCSETS2, &tio) != 0)
    return errno;
  return 0;
}

int SerialGetSpeed2(int fd, int* speed)
{
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0)
    return errno;
  *speed = static_cast<int>(tio.c_ospeed);
  return 0;
}

} // namespace korlink
