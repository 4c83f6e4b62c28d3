/*
 * Runs a reader thread around a derived class's Receive and passes what it gets through the link's
 * echo watch into the reply queue. A failure shuts both queue and watch, yet the thread stays
 * until Stop ends it.
 */
#include "engine/KorStream.h"

#include <cerrno>
#include <poll.h>

#include <exception>
#include <string>

#include "engine/KorLink.h"

namespace korlink {

TKorStream::TKorStream(TKorLink& link)
    : TThread("kor-reader"), FLink(link), FQueue(std::make_unique<TKorQueueTimed>(link.FReplyCapacity))
{
}

TKorStream::~TKorStream()
{
  // Derived destructors stop the thread first, while their fields and Receive still exist; a
  // repeated call must therefore be harmless.
  Stop();
}

bool TKorStream::IsStopped() const
{
  return Broken() || !FLink.FOpen.load(std::memory_order_acquire);
}

void TKorStream::Stop()
{
  // The flag goes up before the wake, so that a thread roused by it finds Terminated() true.
  Terminate();
  FWake.Raise();
  WaitFor();
}

void TKorStream::Execute()
{
  try {
    Receive();
    return;
  } catch (const std::exception& e) {
    FLink.ThreadDied("reader thread stopped: " + std::string(e.what()));
  } catch (...) {
    FLink.ThreadDied("reader thread stopped: unknown failure");
  }
  Break();
  while (!Terminated())
    WaitForStop(-1);
}

void TKorStream::Break()
{
  FBroken.store(true, std::memory_order_release);
  FQueue->Shut(leBroken);
  FLink.Echo().Break(leBroken);
  FLink.TellReady();
}

void TKorStream::Deliver(std::string_view bytes)
{
  FLink.Echo().HandOn(Intake(bytes));
  TellIfRepliesWait();
}

std::optional<TEchoOutcome> TKorStream::Intake(std::string_view bytes)
{
  return FLink.Echo().Intake(bytes, [this](std::string_view replies) { FQueue->Store(replies); });
}

void TKorStream::TellIfRepliesWait()
{
  if (FQueue->Waiting() > 0)
    FLink.TellReady();
}

void TKorStream::WaitForStop(int ms)
{
  pollfd wake{FWake.Fd(), POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&wake, 1, ms)) < 0 && errno == EINTR) {
  }
}

void TKorStream::IdleWhileStopped()
{
  if (Broken()) {
    while (!Terminated())
      WaitForStop(-1);
    return;
  }
  // The link is closed: nothing it sent can be answered until it opens again.
  FQueue->Signal(leBroken);
  FLink.Echo().Break(leBroken);
  // Bounded at 5 ms so that a reopened link is soon noticed; Stop ends it earlier.
  WaitForStop(StoppedPassMs);
}

} // namespace korlink
