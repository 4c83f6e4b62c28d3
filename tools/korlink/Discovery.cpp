/*
 * Browses for one service type through the Avahi daemon, resolves each hit and returns the answers
 * sorted and without repeats. The constructor sets up poll loop, client, browser and deadline; Run
 * then drives the loop on the calling thread, and the callbacks fill the shared FResult. OnBrowse
 * starts a resolver for each new service and OnResolve takes its answer. The loop ends when
 * nothing is outstanding, on a failure or at the deadline. A setup step that fails leaves its
 * reason in FResult and no browser, so Run skips the loop.
 */
#include "Discovery.h"

#include <net/if.h>

#include <algorithm>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include "server/Announce.h"

namespace korlink::cli {

namespace {

// An address as gRPC dials it: IPv6 in brackets, a link-local one with the
// interface it was seen on.
std::string Dialable(const AvahiAddress& address, AvahiIfIndex interface, uint16_t port)
{
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, &address);
  if (address.proto != AVAHI_PROTO_INET6)
    return std::string(text) + ":" + std::to_string(port);
  std::string shown = text;
  const uint8_t* bytes = address.data.ipv6.address;
  char name[IF_NAMESIZE];
  // Link-local is fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so
  // fe80 and febf match but fec0 does not. Such an address is ambiguous without its interface; if
  // the index has no name, it is shown without one.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80 && interface >= 0 &&
      ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr)
    shown += std::string("%") + name;
  return "[" + shown + "]:" + std::to_string(port);
}

std::map<std::string, std::string> Facts(AvahiStringList* txt)
{
  std::map<std::string, std::string> facts;
  for (AvahiStringList* each = txt; each != nullptr; each = avahi_string_list_get_next(each)) {
    char* key = nullptr;
    char* value = nullptr;
    // Avahi allocates both strings, so they are freed once the map has its copies. The value is
    // null for a record with no "=", kept here as an empty string; a repeated key keeps the last
    // value.
    if (avahi_string_list_get_pair(each, &key, &value, nullptr) == 0) {
      facts[key] = value != nullptr ? value : "";
      avahi_free(key);
      avahi_free(value);
    }
  }
  return facts;
}

// One browse on the calling thread's own poll loop.
class TBrowse {
public:
  explicit TBrowse(std::chrono::milliseconds within) : FPoll(avahi_simple_poll_new())
  {
    if (FPoll == nullptr) {
      FResult.Failure = "out of memory";
      return;
    }
    int error = 0;
    FClient =
        avahi_client_new(avahi_simple_poll_get(FPoll), AvahiClientFlags(0), &TBrowse::OnClient, this, &error);
    if (FClient == nullptr) {
      FResult.Failure = error == AVAHI_ERR_NO_DAEMON
                            ? std::string("no Avahi daemon is running, so no server can be discovered")
                            : std::string("cannot ask the Avahi daemon: ") + avahi_strerror(error);
      return;
    }
    FBrowser = avahi_service_browser_new(FClient, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, remote::ServiceType,
                                         nullptr, AvahiLookupFlags(0), &TBrowse::OnBrowse, this);
    if (FBrowser == nullptr) {
      FResult.Failure = std::string("cannot browse: ") + avahi_strerror(avahi_client_errno(FClient));
      return;
    }
    // The deadline is an absolute time, counted from here and not from the start of the loop.
    timeval deadline{};
    avahi_elapse_time(&deadline, static_cast<unsigned>(within.count()), 0);
    const AvahiPoll* api = avahi_simple_poll_get(FPoll);
    FTimeout = api->timeout_new(api, &deadline, &TBrowse::OnTimeout, this);
  }
  // Frees in reverse order of creation, since each object depends on the ones made before it. The
  // null tests cover a constructor that stopped early.
  ~TBrowse()
  {
    if (FTimeout != nullptr)
      avahi_simple_poll_get(FPoll)->timeout_free(FTimeout);
    if (FBrowser != nullptr)
      avahi_service_browser_free(FBrowser);
    // Frees the resolvers still out.
    if (FClient != nullptr)
      avahi_client_free(FClient);
    if (FPoll != nullptr)
      avahi_simple_poll_free(FPoll);
  }
  TBrowse(const TBrowse&) = delete;
  TBrowse& operator=(const TBrowse&) = delete;

  TDiscovery Run()
  {
    if (FBrowser != nullptr)
      avahi_simple_poll_loop(FPoll);
    auto key = [](const TFoundServer& server) { return std::tie(server.Name, server.Address); };
    std::sort(FResult.Servers.begin(), FResult.Servers.end(),
              [&key](const TFoundServer& a, const TFoundServer& b) { return key(a) < key(b); });
    // std::unique drops only neighbours, so it needs the sort by the same key. One server can be
    // reported once per interface and protocol, each time with the same address.
    FResult.Servers.erase(
        std::unique(FResult.Servers.begin(), FResult.Servers.end(),
                    [&key](const TFoundServer& a, const TFoundServer& b) { return key(a) == key(b); }),
        FResult.Servers.end());
    return FResult;
  }

private:
  void Done() { avahi_simple_poll_quit(FPoll); }
  // Both tests are needed: the count may touch zero while services are still being named, and the
  // end of the naming may come with resolvers still out. With two services the count goes 2, 1, 0,
  // and the loop stops at 0 if the browser has finished by then.
  void DoneIfAllTold()
  {
    if (FAllForNow && FPending == 0)
      Done();
  }

  static void OnTimeout(AvahiTimeout*, void* self) { static_cast<TBrowse*>(self)->Done(); }

  // Avahi first calls this from inside avahi_client_new, before FClient is assigned, so it uses
  // the client passed in.
  static void OnClient(AvahiClient* client, AvahiClientState state, void* self)
  {
    if (state == AVAHI_CLIENT_FAILURE) {
      auto* browse = static_cast<TBrowse*>(self);
      browse->FResult.Failure =
          std::string("the Avahi daemon failed: ") + avahi_strerror(avahi_client_errno(client));
      browse->Done();
    }
  }

  static void OnBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* self)
  {
    auto* browse = static_cast<TBrowse*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
      // Counted only when created: a resolver that never existed never calls back, and counting it
      // would hold the loop until the deadline.
      if (avahi_service_resolver_new(browse->FClient, interface, protocol, name, type, domain,
                                     AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &TBrowse::OnResolve,
                                     browse) != nullptr)
        ++browse->FPending;
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      browse->FAllForNow = true;
      browse->DoneIfAllTold();
      break;
    case AVAHI_BROWSER_FAILURE:
      browse->FResult.Failure =
          std::string("browsing failed: ") + avahi_strerror(avahi_client_errno(browse->FClient));
      browse->Done();
      break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
  }

  static void OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const char*, const char*,
                        const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* self)
  {
    auto* browse = static_cast<TBrowse*>(self);
    // A service that fails to resolve is left out without a message, but still counts down below.
    // The resolver is freed after its strings and address have been copied.
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr)
      browse->FResult.Servers.push_back({name, host, Dialable(*address, interface, port), Facts(txt)});
    avahi_service_resolver_free(resolver);
    --browse->FPending;
    browse->DoneIfAllTold();
  }

  AvahiSimplePoll* FPoll = nullptr;
  AvahiClient* FClient = nullptr;
  AvahiServiceBrowser* FBrowser = nullptr;
  AvahiTimeout* FTimeout = nullptr;
  int FPending = 0;
  bool FAllForNow = false;
  TDiscovery FResult;
};

} // namespace

TDiscovery Discover(std::chrono::milliseconds within)
{
  return TBrowse(within).Run();
}

} // namespace korlink::cli
