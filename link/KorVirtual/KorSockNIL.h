#pragma once
// The transport of a simulated instrument: it owns one virtual device, feeds
// it every byte the link writes and passes its output through the link's echo
// watch, which keeps the echo; the rest waits as replies. Writes run in the
// sending thread while a caller may poll Available, so the device is guarded
// by a lock of the transport's own.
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
  // The device has answered by the time Write returns.
  bool EchoesAtOnce() const override { return true; }
  // Ends the wait of a read now or later with leAbort.
  void Interrupt() override;
  // Resets the device's registers and output, and drops earlier output; its
  // memory stays.
  void Flush() override;
  void Close() override {}
  // Output lost because more was left unread than the reply capacity.
  std::vector<TKorFault> TakeFaults() override;

  // The simulated instrument, for tests and tools; lock with DeviceLock().
  TKorVM& Device() { return *FDevice; }
  std::unique_lock<std::mutex> DeviceLock() { return std::unique_lock(FDeviceGuard); }

private:
  // A read that found too few bytes: nothing can arrive, so it waits once
  // (for an interruption) and fails.
  [[noreturn]] void WaitFor(int32_t timeoutMs);

  const std::size_t FCapacity; // the link's reply capacity
  std::mutex FDeviceGuard;
  std::unique_ptr<TKorVM> FDevice;
  // The device's output past the echo watch: replies nobody has read yet.
  // Guarded by FDeviceGuard.
  std::string FReplies;
  int64_t FLost = 0;       // lost since FReplies was last dropped; guarded
  int64_t FLostUntold = 0; // lost since TakeFaults last asked; guarded
  TEvent FInterrupted{true, false};
};

} // namespace korlink
