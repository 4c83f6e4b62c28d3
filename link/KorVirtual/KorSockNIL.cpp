#include "KorVirtual/KorSockNIL.h"

#include "engine/KorError.h"
#include "engine/KorLink.h"

namespace korlink {

TKorSockNIL::TKorSockNIL(TKorLink& link) : TKorSock(link), FDevice(TKorVM::CreateDevice(link.FSpec->FID)) {}

TKorSockNIL::~TKorSockNIL() = default;

void TKorSockNIL::Write(std::string_view data)
{
  std::lock_guard guard(FDeviceGuard);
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
  return FDevice->OutputCount();
}

std::string TKorSockNIL::Read(int32_t count, int32_t timeoutMs)
{
  // ReadOutput(0) would hand over everything waiting: a read of nothing must
  // take nothing.
  if (count <= 0)
    return {};
  {
    std::lock_guard guard(FDeviceGuard);
    if (FDevice->OutputCount() >= count)
      return FDevice->ReadOutput(count);
  }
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
}

} // namespace korlink
