#pragma once
// How many calls of one kind may run at once, in all and for one caller. The
// server serves each call in a thread of a bounded pool while it lasts; a
// kind of call that stays open (a watch) would otherwise let one client take
// every thread, and every other client's calls would be refused.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace korlink::remote {

class TCallQuota {
public:
  TCallQuota(std::size_t total, std::size_t perCaller) : FTotal(total), FPerCaller(perCaller) {}

  // A place for one call of `caller` while it lives, when one was free.
  class TSlot {
  public:
    TSlot(TCallQuota& quota, std::string caller);
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    bool Taken() const { return FTaken; }

  private:
    TCallQuota& FQuota;
    std::string FCaller;
    bool FTaken;
  };

  std::size_t Total() const { return FTotal; }
  std::size_t PerCaller() const { return FPerCaller; }

private:
  bool Take(const std::string& caller);
  void Give(const std::string& caller);

  const std::size_t FTotal, FPerCaller;
  std::mutex FGuard;
  std::size_t FRunning = 0;                     // guarded
  std::map<std::string, std::size_t> FByCaller; // guarded; no zero counts
};

} // namespace korlink::remote
