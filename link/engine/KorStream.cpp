#include "engine/KorStream.h"

#include "engine/KorLink.h"

namespace korlink {

TKorStream::TKorStream(TKorLink& link)
    : TThread("kor-reader"), FLink(link), FQueue(std::make_unique<TKorQueueTimed>(link.FReplyCapacity))
{
}

TKorStream::~TKorStream()
{
  Terminate();
  WaitFor();
}

bool TKorStream::IsStopped() const
{
  return Broken() || !FLink.FOpen.load(std::memory_order_acquire);
}

} // namespace korlink
