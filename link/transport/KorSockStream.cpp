#include <string>
#include <vector>

#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorStream.h"
#include "platform/Clock.h"
#include "transport/KorSock.h"

namespace korlink {

TKorSockStream::TKorSockStream(TKorLink& link) : TKorSock(link) {}

TKorSockStream::~TKorSockStream() = default;

int32_t TKorSockStream::Available()
{
  std::lock_guard guard(FReaderGuard);
  if (!FReader)
    return 0;
  return FReader->Queue().Waiting();
}

void TKorSockStream::Flush()
{
  std::lock_guard guard(FReaderGuard);
  if (FReader)
    FReader->Queue().Abort();
}

TKorQueueTimed* TKorSockStream::ReaderQueue()
{
  std::lock_guard guard(FReaderGuard);
  if (FInterrupted)
    return nullptr;
  if (!FReader)
    FReader = MakeReader();
  // The reader lives until Close, which the link makes only once nothing of
  // its own uses the queue.
  return &FReader->Queue();
}

std::string TKorSockStream::Read(int32_t count, int32_t timeoutMs)
{
  TKorQueueTimed* queue = ReaderQueue();
  if (queue == nullptr)
    throw EKorLink(leAbort);
  return queue->Read(count, AddMs(timeoutMs, SilenceAllowanceMs()));
}

bool TKorSockStream::InputHeld()
{
  std::lock_guard guard(FReaderGuard);
  return FReader && FReader->Queue().InputHeld();
}

bool TKorSockStream::ReceiveNow()
{
  std::optional<TEchoOutcome> settled;
  {
    std::lock_guard guard(FReaderGuard);
    if (!FReader || !FReader->ReceiveNow(settled))
      return false;
  }
  // With no lock held: the link may send its next chunk.
  FLink.Echo().HandOn(std::move(settled));
  if (Available() > 0)
    FLink.TellReady();
  return true;
}

void TKorSockStream::Interrupt()
{
  TKorStream* reader = nullptr;
  {
    std::lock_guard guard(FReaderGuard);
    FInterrupted = true;
    reader = FReader.get();
  }
  // The reader stays until Close, which comes after this.
  if (reader != nullptr)
    reader->Queue().Shut(leAbort);
}

bool TKorSockStream::Broken() const
{
  std::lock_guard guard(FReaderGuard);
  return FReader && FReader->Broken();
}

std::vector<TKorFault> TKorSockStream::TakeFaults()
{
  std::lock_guard guard(FReaderGuard);
  const int64_t lost = FReader ? FReader->Queue().TakeLost() : 0;
  if (lost == 0)
    return {};
  return {{leIllegal, std::to_string(lost) + " reply bytes lost: more came than the reply queue holds (" +
                          std::to_string(FReader->Queue().Capacity()) + " bytes)"}};
}

std::unique_ptr<TKorStream> TKorSockStream::StopReader()
{
  std::unique_lock guard(FReaderGuard);
  std::unique_ptr<TKorStream> reader = std::move(FReader);
  guard.unlock();
  // Outside the guard: the reader thread may be handing an echo to the link,
  // which sends the next chunk through this transport.
  if (reader) {
    reader->Stop();
    reader->Queue().Shut(leAbort);
  }
  return reader;
}

} // namespace korlink
