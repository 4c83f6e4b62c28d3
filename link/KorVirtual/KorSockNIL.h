#pragma once
// The transport of a simulated instrument: it owns one virtual device, feeds
// it every byte the link writes and hands its output back as replies. Writes
// run in the link thread while a caller may poll Available, so the device is
// guarded by a lock of the transport's own.
#include <memory>
#include <mutex>

#include "KorVirtual/KorVM.h"
#include "platform/Event.h"
#include "transport/KorSock.h"

namespace korlink {

class TKorSockNIL : public TKorSock {
public:
  // The device answers "?" with the link spec's identity pattern.
  explicit TKorSockNIL(TKorLink& link);
  ~TKorSockNIL() override;

  bool Open() override { return true; }
  void Write(std::string_view data) override;
  int32_t Available() override;
  // Fewer than `count` bytes waiting: one plain wait of timeoutMs, then
  // leTimeOut, keeping the bytes. Nothing can arrive meanwhile, since output
  // only grows inside Write. A count of 0 or less takes nothing.
  std::string Read(int32_t count, int32_t timeoutMs) override;
  // Ends the wait of a read now or later with leAbort.
  void Interrupt() override;
  // Resets the device's registers and output; its memory stays.
  void Flush() override;
  void Close() override {}

  // The simulated instrument, for tests and tools; lock with DeviceLock().
  TKorVM& Device() { return *FDevice; }
  std::unique_lock<std::mutex> DeviceLock() { return std::unique_lock(FDeviceGuard); }

private:
  std::mutex FDeviceGuard;
  std::unique_ptr<TKorVM> FDevice;
  TEvent FInterrupted{true, false};
};

} // namespace korlink
