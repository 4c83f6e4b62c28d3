#include "platform/NameLookup.h"

#include "platform/Clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <vector>

namespace korlink {

namespace {

// One request to the resolver's own threads (getaddrinfo_a). The resolver
// reads the name and hints and writes the result and status through `Request`
// until the request has finished, so the whole block must stay where it is
// until then: it is never moved, and never freed while gai_error() says
// EAI_INPROGRESS.
struct TLookup {
  explicit TLookup(const std::string& name) : Name(name)
  {
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    Request.ar_name = Name.c_str();
    Request.ar_request = &Hints;
  }
  TLookup(const TLookup&) = delete;
  TLookup& operator=(const TLookup&) = delete;
  // Only for a request the resolver has finished with (or never took).
  ~TLookup()
  {
    if (Request.ar_result != nullptr)
      freeaddrinfo(Request.ar_result);
  }

  gaicb Request{};
  const std::string Name;
  addrinfo Hints{};
};

// Requests whose caller gave up while the resolver was still working on them
// and could not cancel them. They are owned here until the resolver has
// finished, then freed by the next lookup (or count). At process exit any
// still unfinished are let go without freeing: the resolver's thread may
// still write into them.
class TUnfinished {
public:
  TUnfinished() = default;
  TUnfinished(const TUnfinished&) = delete;
  TUnfinished& operator=(const TUnfinished&) = delete;
  ~TUnfinished()
  {
    Reap();
    for (std::unique_ptr<TLookup>& lookup : FLookups)
      static_cast<void>(lookup.release());
  }

  void Adopt(std::unique_ptr<TLookup> lookup)
  {
    std::lock_guard lock(FMutex);
    FLookups.push_back(std::move(lookup));
  }
  // Frees the finished ones; the number still in progress.
  int Reap()
  {
    std::lock_guard lock(FMutex);
    const auto finished = [](const std::unique_ptr<TLookup>& lookup) {
      return gai_error(&lookup->Request) != EAI_INPROGRESS;
    };
    FLookups.erase(std::remove_if(FLookups.begin(), FLookups.end(), finished), FLookups.end());
    return static_cast<int>(FLookups.size());
  }

private:
  std::mutex FMutex;
  std::vector<std::unique_ptr<TLookup>> FLookups;
};

TUnfinished& Unfinished()
{
  static TUnfinished unfinished;
  return unfinished;
}

// Waits for the request until `deadlineMs` on the steady clock; false when it
// is still in progress then.
bool AwaitLookup(gaicb& request, int64_t deadlineMs)
{
  const gaicb* const list[] = {&request};
  while (gai_error(&request) == EAI_INPROGRESS) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0)
      return false;
    const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    gai_suspend(list, 1, &wait); // every outcome is judged by gai_error() above
  }
  return true;
}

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

} // namespace

std::string LookupIPv4(const std::string& name, int timeoutMs)
{
  Unfinished().Reap();
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  auto lookup = std::make_unique<TLookup>(name);
  gaicb* list[] = {&lookup->Request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0)
    return {}; // not queued: the resolver never saw the request
  if (!AwaitLookup(lookup->Request, deadline)) {
    // A request still queued is withdrawn; one the resolver has begun cannot
    // be, and stays alive until the resolver is done with it.
    gai_cancel(&lookup->Request);
    if (gai_error(&lookup->Request) == EAI_INPROGRESS)
      Unfinished().Adopt(std::move(lookup));
    return {};
  }
  return gai_error(&lookup->Request) == 0 ? FirstIPv4(lookup->Request.ar_result) : std::string();
}

int UnfinishedLookups()
{
  return Unfinished().Reap();
}

} // namespace korlink
