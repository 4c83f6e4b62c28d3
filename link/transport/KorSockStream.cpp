#include "engine/KorStream.h"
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

std::unique_ptr<TKorStream> TKorSockStream::StopReader()
{
  std::lock_guard guard(FReaderGuard);
  if (FReader) {
    FReader->Terminate();
    FReader->WaitFor();
  }
  return std::move(FReader);
}

} // namespace korlink
