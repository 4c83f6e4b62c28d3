#include "KorCon/KorLinkReady.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace korlink {

TLinkReady::TLinkReady() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
  if (FFd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a link's event descriptor");
}

TLinkReady::~TLinkReady()
{
  ::close(FFd);
}

void TLinkReady::Raise()
{
  const uint64_t one = 1;
  // Fails only with EAGAIN, when the counter is full: it is readable then.
  while (::write(FFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool TLinkReady::Lower()
{
  uint64_t count = 0;
  ssize_t got = 0;
  while ((got = ::read(FFd, &count, sizeof count)) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof count);
}

void TLinkReady::Settle(const std::function<bool()>& stillReady)
{
  Lower();
  // Asked even for a closed slot: the caller may want its answer.
  const bool ready = stillReady();
  if (ready || FClosed.load())
    Raise();
}

void TLinkReady::SettleIfRaised(const std::function<bool()>& stillReady)
{
  if (Lower() && (FClosed.load() || stillReady()))
    Raise();
}

void TLinkReady::Close()
{
  FClosed.store(true);
  Raise();
}

} // namespace korlink
