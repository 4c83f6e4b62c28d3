#include "engine/KorStream.h"

#include <cerrno>
#include <poll.h>

#include "engine/KorLink.h"

namespace korlink {

TKorStream::TKorStream(TKorLink& link)
    : TThread("kor-reader"), FLink(link), FQueue(std::make_unique<TKorQueueTimed>(link.FReplyCapacity))
{
}

TKorStream::~TKorStream()
{
  Stop();
}

bool TKorStream::IsStopped() const
{
  return Broken() || !FLink.FOpen.load(std::memory_order_acquire);
}

void TKorStream::Stop()
{
  Terminate();
  FStop.Raise();
  WaitFor();
}

void TKorStream::Break()
{
  FBroken.store(true, std::memory_order_release);
  FQueue->Shut(leBroken);
}

void TKorStream::WaitForStop(int ms)
{
  pollfd stop{FStop.Fd(), POLLIN, 0};
  while (poll(&stop, 1, ms) < 0 && errno == EINTR) {
  }
}

void TKorStream::IdleWhileStopped()
{
  if (Broken()) {
    WaitForStop(-1);
    return;
  }
  FQueue->Signal(leBroken);
  WaitForStop(StoppedPassMs);
}

} // namespace korlink
