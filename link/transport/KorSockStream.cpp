#include "engine/KorError.h"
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
  auto lock = FReader->Queue().Lock();
  return FReader->Queue().Count();
}

void TKorSockStream::Flush()
{
  std::lock_guard guard(FReaderGuard);
  if (FReader)
    FReader->Queue().Abort();
}

std::string TKorSockStream::Read(int32_t count, int32_t timeoutMs)
{
  return ReadQueue(count, timeoutMs, false);
}

std::string TKorSockStream::ReadEcho(int32_t count, int32_t timeoutMs)
{
  return ReadQueue(count, timeoutMs, true);
}

std::string TKorSockStream::ReadQueue(int32_t count, int32_t timeoutMs, bool echo)
{
  TKorQueueTimed* queue = nullptr;
  {
    std::lock_guard guard(FReaderGuard);
    if (FInterrupted)
      throw EKorLink(leAbort);
    if (!FReader)
      FReader = MakeReader();
    queue = &FReader->Queue();
  }
  // The reader lives until Close, which the link makes only once no read of
  // its own is under way.
  return queue->Read(count, AddMs(timeoutMs, ReadAllowanceMs()),
                     echo ? TKorQueueTimed::TReader::Echo : TKorQueueTimed::TReader::Caller);
}

void TKorSockStream::Interrupt()
{
  std::lock_guard guard(FReaderGuard);
  FInterrupted = true;
  if (FReader)
    FReader->Queue().Shut(leAbort);
}

bool TKorSockStream::Broken() const
{
  std::lock_guard guard(FReaderGuard);
  return FReader && FReader->Broken();
}

std::unique_ptr<TKorStream> TKorSockStream::StopReader()
{
  std::lock_guard guard(FReaderGuard);
  if (FReader)
    FReader->Stop();
  return std::move(FReader);
}

} // namespace korlink
