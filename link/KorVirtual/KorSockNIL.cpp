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
  std::lock_guard guard(FDeviceGuard);
  if (FDevice->OutputCount() > 0) {
    // Like a stream's reply queue, this keeps what fits; what does not is
    // lost, which the next read and the link's faults tell.
    const std::string unread = FDevice->ReadOutput(FDevice->OutputCount());
    const std::size_t kept = std::min(unread.size(), FCapacity - std::min(FCapacity, FEarlier.size()));
    FEarlier.append(unread, 0, kept);
    FLost += static_cast<int64_t>(unread.size() - kept);
    FLostUntold += static_cast<int64_t>(unread.size() - kept);
  }
  std::string rest(data);
  while (!rest.empty()) {
    rest = FDevice->Process(rest);
    // A byte that stopped the device is skipped; interpretation resumes after it.
    if (!rest.empty())
      rest.erase(0, 1);
  }
}

int32_t TKorSockNIL::Available()
{
  std::lock_guard guard(FDeviceGuard);
  return static_cast<int32_t>(FEarlier.size()) + FDevice->OutputCount();
}

std::string TKorSockNIL::Read(int32_t count, int32_t timeoutMs)
{
  // ReadOutput(0) would hand over everything waiting: a read of nothing must
  // take nothing.
  if (count <= 0)
    return {};
  {
    std::lock_guard guard(FDeviceGuard);
    if (FLost > 0) {
      // What waits has a hole: it is no reply anybody may have.
      FEarlier.clear();
      FDevice->ReadOutput(FDevice->OutputCount());
      FLost = 0;
      throw EKorLink(leIllegal);
    }
    const int32_t earlier = static_cast<int32_t>(FEarlier.size());
    if (earlier + FDevice->OutputCount() >= count) {
      const int32_t fromEarlier = std::min(earlier, count);
      std::string data = FEarlier.substr(0, static_cast<std::size_t>(fromEarlier));
      FEarlier.erase(0, static_cast<std::size_t>(fromEarlier));
      if (count > fromEarlier)
        data += FDevice->ReadOutput(count - fromEarlier);
      return data;
    }
  }
  WaitFor(timeoutMs);
}

std::string TKorSockNIL::ReadEcho(int32_t count, int32_t timeoutMs)
{
  if (count <= 0)
    return {};
  std::string echo;
  bool repliesWait = false;
  {
    std::lock_guard guard(FDeviceGuard);
    if (FDevice->OutputCount() >= count) {
      echo = FDevice->ReadOutput(count);
      repliesWait = FDevice->OutputCount() > 0;
    }
  }
  if (echo.empty())
    WaitFor(timeoutMs);
  // The device answered as it took the bytes: what follows the echo is the
  // reply, readable from now on.
  if (repliesWait)
    FLink.TellReady();
  return echo;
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
  FEarlier.clear();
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
