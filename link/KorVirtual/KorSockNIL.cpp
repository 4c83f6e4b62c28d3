#include "KorVirtual/KorSockNIL.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/KorError.h"
#include "engine/KorLink.h"

namespace korlink {

TKorSockNIL::TKorSockNIL(TKorLink& link)
    : TKorSock(link), FCapacity(static_cast<std::size_t>(link.FReplyCapacity)),
      FDevice(TKorVM::CreateDevice(link.FSpec->FID))
{
}

TKorSockNIL::~TKorSockNIL() = default;

void TKorSockNIL::Write(std::string_view data)
{
  std::string output;
  {
    std::lock_guard guard(FDeviceGuard);
    std::string rest(data);
    while (!rest.empty()) {
      rest = FDevice->Process(rest);
      // A byte that stopped the device is skipped; interpretation resumes after it.
      if (!rest.empty())
        rest.erase(0, 1);
    }
    output = FDevice->ReadOutput(FDevice->OutputCount());
  }
  // Outside the device's lock: the watch hands the echo to the link.
  bool replied = false;
  FLink.Echo().Receive(output, [this, &replied](std::string_view replies) {
    replied = true;
    std::lock_guard guard(FDeviceGuard);
    // Like a stream's reply queue, this keeps what fits; what does not is
    // lost, which the next read and the link's faults tell.
    const std::size_t kept = std::min(replies.size(), FCapacity - std::min(FCapacity, FReplies.size()));
    FReplies.append(replies.substr(0, kept));
    FLost += static_cast<int64_t>(replies.size() - kept);
    FLostUntold += static_cast<int64_t>(replies.size() - kept);
  });
  // The device answered as it took the bytes: what follows the echo is the
  // reply, readable from now on.
  if (replied)
    FLink.TellReady();
}

int32_t TKorSockNIL::Available()
{
  std::lock_guard guard(FDeviceGuard);
  return static_cast<int32_t>(FReplies.size());
}

std::string TKorSockNIL::Read(int32_t count, int32_t timeoutMs)
{
  if (count <= 0)
    return {};
  {
    std::lock_guard guard(FDeviceGuard);
    if (FLost > 0) {
      // What waits has a hole: it is no reply anybody may have.
      FReplies.clear();
      FLost = 0;
      throw EKorLink(leIllegal);
    }
    if (FReplies.size() >= static_cast<std::size_t>(count)) {
      std::string data = FReplies.substr(0, static_cast<std::size_t>(count));
      FReplies.erase(0, static_cast<std::size_t>(count));
      return data;
    }
  }
  WaitFor(timeoutMs);
}

void TKorSockNIL::WaitFor(int32_t timeoutMs)
{
  if (FInterrupted.WaitFor(timeoutMs))
    throw EKorLink(leAbort);
  throw EKorLink(leTimeOut);
}

void TKorSockNIL::Interrupt()
{
  FInterrupted.SetEvent();
}

void TKorSockNIL::Flush()
{
  std::lock_guard guard(FDeviceGuard);
  FDevice->Reset();
  FReplies.clear();
  FLost = 0;
}

std::vector<TKorFault> TKorSockNIL::TakeFaults()
{
  std::lock_guard guard(FDeviceGuard);
  const int64_t lost = std::exchange(FLostUntold, 0);
  if (lost == 0)
    return {};
  return {{leIllegal, std::to_string(lost) + " reply bytes lost: more came than the reply queue holds (" +
                          std::to_string(FCapacity) + " bytes)"}};
}

} // namespace korlink
