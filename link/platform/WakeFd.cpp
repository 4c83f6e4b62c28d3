/*
 * Wraps a non-blocking eventfd whose counter carries the wake request from Raise until Lower.
 */
#include "platform/WakeFd.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace korlink {

// Readable while its count is above zero.
TWakeFd::TWakeFd() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
  if (FFd < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd");
}

TWakeFd::~TWakeFd()
{
  close(FFd);
}

void TWakeFd::Lower()
{
  // One read resets the count to zero however many raises came before; with none pending it
  // returns at once.
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(FFd, &count, sizeof count);
}

void TWakeFd::Raise()
{
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(FFd, &one, sizeof one);
}

} // namespace korlink
