#include "platform/NameLookup.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <system_error>
#include <vector>

namespace korlink {

namespace {

// The system's resolver needs more stack than a bare thread, far less than a link.
constexpr std::size_t LookupStackSize = 512u * 1024u;

std::string FirstIPv4(const addrinfo* found)
{
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
      continue;
    char text[INET_ADDRSTRLEN];
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr)
      return text;
  }
  return {};
}

// One blocking lookup on a thread of its own. The system's resolver cannot be
// interrupted, so whoever gives up waiting must keep this object, and the
// thread, until the lookup has ended.
class TLookupThread : public TThread {
public:
  explicit TLookupThread(std::string name) : TThread("kor-lookup", LookupStackSize), FName(std::move(name))
  {
    Start();
  }
  ~TLookupThread() override { WaitFor(); }

  // The address, or empty; only after Done has been seen set.
  const std::string& Address() const { return FAddress; }
  TEvent& Done() { return FDone; }

protected:
  void Execute() override
  {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(FName.c_str(), nullptr, &hints, &found) == 0) {
      FAddress = FirstIPv4(found);
      freeaddrinfo(found);
    }
    FDone.SetEvent();
  }

private:
  const std::string FName;
  std::string FAddress;
  TEvent FDone{true, false};
};

// The owner of lookups whose callers gave up on them: each is joined and freed
// once its thread has ended. The owner itself is never destroyed, so that a
// lookup still running when the process exits is never freed under its thread.
class TUnfinished {
public:
  void Adopt(std::unique_ptr<TLookupThread> lookup)
  {
    std::lock_guard lock(FMutex);
    FLookups.push_back(std::move(lookup));
  }
  // Frees the ended ones; the number still running.
  std::size_t Reap()
  {
    std::lock_guard lock(FMutex);
    const auto ended = [](const std::unique_ptr<TLookupThread>& lookup) { return lookup->Finished(); };
    FLookups.erase(std::remove_if(FLookups.begin(), FLookups.end(), ended), FLookups.end());
    return FLookups.size();
  }

private:
  std::mutex FMutex;
  std::vector<std::unique_ptr<TLookupThread>> FLookups;
};

TUnfinished& Unfinished()
{
  static TUnfinished* const unfinished = std::make_unique<TUnfinished>().release();
  return *unfinished;
}

} // namespace

std::string LookupIPv4(const std::string& name, int timeoutMs)
{
  if (Unfinished().Reap() >= static_cast<std::size_t>(MaxUnfinishedLookups))
    return {};
  std::unique_ptr<TLookupThread> lookup;
  try {
    lookup = std::make_unique<TLookupThread>(name);
  } catch (const std::system_error&) {
    return {}; // no thread to be had: as if the name did not resolve
  }
  if (!lookup->Done().WaitFor(std::max(timeoutMs, 0))) {
    Unfinished().Adopt(std::move(lookup));
    return {};
  }
  return lookup->Address();
}

int UnfinishedLookups()
{
  return static_cast<int>(Unfinished().Reap());
}

} // namespace korlink
