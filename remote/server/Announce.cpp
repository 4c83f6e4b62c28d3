/*
 * Announces a server's listening addresses as DNS-SD services, one for each address, all in one
 * Avahi entry group. The constructor creates the client and then starts the poll thread; after
 * that Avahi's state callbacks drive the work. A running daemon leads to Publish, which fills the
 * group and commits it, while a name collision leads to a new name and another Publish. Client,
 * Group and Name are shared by these callbacks without a lock, because they run on one thread at a
 * time.
 */
#include "server/Announce.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace korlink::remote {

namespace {

const char* YesNo(bool value)
{
  return value ? "yes" : "no";
}

// Where one address is announced: the interface that carries its host, or
// every interface for a wildcard host or a name.
struct TPlace {
  AvahiIfIndex Interface = AVAHI_IF_UNSPEC;
  AvahiProtocol Protocol = AVAHI_PROTO_UNSPEC;
  uint16_t Port = 0;
};

// Splits at the last colon, so that the colons of an IPv6 host stay in it: "[::1]:7000" gives port
// 7000 and host "[::1]", then "::1" without the brackets, which inet_pton would not accept. The
// text after that colon must begin with a number, or std::stoul throws.
TPlace PlaceOf(const std::string& address)
{
  TPlace place;
  const std::size_t colon = address.rfind(':');
  place.Port = static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr ip4{};
  in6_addr ip6{};
  const bool v4 = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  // A host that parses as neither family is taken for a name; it has no address to compare with
  // the interfaces here, so the protocol stays open as well.
  if ((v4 && ip4.s_addr == htonl(INADDR_ANY)) || (v6 && IN6_IS_ADDR_UNSPECIFIED(&ip6)) || (!v4 && !v6))
    return place;
  place.Protocol = v4 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
  ifaddrs* all = nullptr;
  // From here on a failure only widens the announcement: the protocol is set, and the interface
  // stays unspecified when the list cannot be read or holds no such address.
  if (::getifaddrs(&all) != 0)
    return place;
  for (const ifaddrs* each = all; each != nullptr; each = each->ifa_next) {
    if (each->ifa_addr == nullptr)
      continue;
    const bool same = (v4 && each->ifa_addr->sa_family == AF_INET &&
                       reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr.s_addr == ip4.s_addr) ||
                      (v6 && each->ifa_addr->sa_family == AF_INET6 &&
                       std::memcmp(&reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr, &ip6,
                                   sizeof ip6) == 0);
    if (same) {
      place.Interface = static_cast<AvahiIfIndex>(::if_nametoindex(each->ifa_name));
      break;
    }
  }
  ::freeifaddrs(all);
  return place;
}

} // namespace

std::vector<std::string> TxtRecords(const TAnnouncement& announcement)
{
  std::vector<std::string> records{
      "version=" + announcement.Version,
      "links=" + std::to_string(announcement.Links),
      std::string("tls=") + YesNo(announcement.Tls),
      std::string("tokens=") + YesNo(announcement.Tokens),
      std::string("client-cert=") + YesNo(announcement.ClientCertificates),
  };
  if (!announcement.Fingerprint.empty())
    records.push_back("sha256=" + announcement.Fingerprint);
  return records;
}

std::string CertificateFingerprint(const std::string& pem)
{
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr)
    return {};
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (certificate == nullptr)
    return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Hashes the certificate's DER form, not the PEM text, so line breaks in the file do not matter.
  // If hashing fails, the loop below does not run and the result stays empty.
  const bool made = X509_digest(certificate, EVP_sha256(), digest, &size) == 1;
  X509_free(certificate);
  std::string text;
  static const char Hex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; made && i < size; ++i) {
    text += text.empty() ? "" : ":";
    // High half first: byte 0x3F gives "3F". The 32 bytes of SHA-256 make 95 characters, colons
    // included.
    text += Hex[digest[i] >> 4];
    text += Hex[digest[i] & 0x0F];
  }
  return text;
}

// Everything below runs on the threaded poll's thread, in Avahi's
// callbacks, but for the constructor before that thread starts and the
// destructor after it stopped.
struct TAnnouncer::TState {
  TAnnouncement What;
  std::function<void(const std::string&)> Say;
  AvahiThreadedPoll* Poll = nullptr;
  AvahiClient* Client = nullptr;
  AvahiEntryGroup* Group = nullptr;
  // The service's name; another when the network has one of the same.
  std::string Name;
  bool SaidAbsent = false;

  void Connect()
  {
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL: without a daemon, the client waits for one.
    Client = avahi_client_new(avahi_threaded_poll_get(Poll), AVAHI_CLIENT_NO_FAIL, &TState::OnClient, this,
                              &error);
    if (Client == nullptr && error == AVAHI_ERR_NO_DAEMON)
      Say("no Avahi daemon (no D-Bus system bus): the server is not announced with DNS-SD");
    else if (Client == nullptr)
      Say(std::string("cannot announce the server with DNS-SD: ") + avahi_strerror(error));
  }

  static void OnClient(AvahiClient* client, AvahiClientState state, void* self)
  {
    static_cast<TState*>(self)->ClientState(client, state);
  }

  void ClientState(AvahiClient* client, AvahiClientState state)
  {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Chosen once and kept when the daemon restarts, so that a name changed by a collision is
      // used again.
      if (Name.empty())
        Name = std::string("KorLink on ") + avahi_client_get_host_name(client);
      Publish(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name changes: published again once it runs.
      if (Group != nullptr)
        avahi_entry_group_reset(Group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!SaidAbsent)
        Say("no Avahi daemon: the server is not announced with DNS-SD until one starts");
      SaidAbsent = true;
      break;
    case AVAHI_CLIENT_FAILURE:
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        // The daemon went away: a new client waits for it to come back.
        avahi_client_free(client);
        // Freeing the client freed its entry group too; a Group left set would make Publish use
        // freed memory. Name and SaidAbsent stay as they are, so the absence is not reported a
        // second time.
        Client = nullptr;
        Group = nullptr;
        Connect();
      } else {
        Say(std::string("DNS-SD announcement failed: ") + avahi_strerror(avahi_client_errno(client)));
      }
      break;
    }
  }

  static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self)
  {
    static_cast<TState*>(self)->GroupState(group, state);
  }

  void GroupState(AvahiEntryGroup* group, AvahiEntryGroupState state)
  {
    // Reached from Avahi's callback, and from Publish when adding a service reports the clash at
    // once. The reset empties the group, without which Publish would return early; "KorLink on
    // host" becomes "KorLink on host #2".
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* other = avahi_alternative_service_name(Name.c_str());
      Say("another service on the network is called \"" + Name + "\": announcing as \"" + other + "\"");
      Name = other;
      avahi_free(other);
      avahi_entry_group_reset(group);
      Publish(avahi_entry_group_get_client(group));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      Say(std::string("DNS-SD announcement failed: ") +
          avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
  }

  void Publish(AvahiClient* client)
  {
    if (Group == nullptr)
      Group = avahi_entry_group_new(client, &TState::OnGroup, this);
    if (Group == nullptr) {
      Say(std::string("DNS-SD announcement failed: ") + avahi_strerror(avahi_client_errno(client)));
      return;
    }
    // A group that already holds services is left alone, so a repeated running state adds no
    // duplicates; after a reset it is empty and gets filled again.
    if (!avahi_entry_group_is_empty(Group))
      return;
    // Every service shares this one list. It is freed right after the loop, before the branches
    // that may return.
    AvahiStringList* txt = nullptr;
    for (const std::string& record : TxtRecords(What))
      txt = avahi_string_list_add(txt, record.c_str());
    int error = 0;
    for (const std::string& address : What.Addresses) {
      const TPlace place = PlaceOf(address);
      // One name for each port: a second address says its port.
      const std::string name =
          What.Addresses.size() == 1 ? Name : Name + " (" + std::to_string(place.Port) + ")";
      error =
          avahi_entry_group_add_service_strlst(Group, place.Interface, place.Protocol, AvahiPublishFlags(0),
                                               name.c_str(), ServiceType, nullptr, nullptr, place.Port, txt);
      if (error < 0)
        break;
    }
    avahi_string_list_free(txt);
    if (error == AVAHI_ERR_COLLISION) {
      // GroupState renames and calls Publish again, which does its own commit; going on from here
      // would commit the same group twice.
      GroupState(Group, AVAHI_ENTRY_GROUP_COLLISION);
      return;
    }
    if (error >= 0)
      error = avahi_entry_group_commit(Group);
    if (error < 0)
      Say(std::string("DNS-SD announcement failed: ") + avahi_strerror(error));
  }
};

TAnnouncer::TAnnouncer(TAnnouncement announcement, std::function<void(const std::string&)> say)
    : FState(std::make_unique<TState>())
{
  FState->What = std::move(announcement);
  FState->Say = std::move(say);
  FState->Poll = avahi_threaded_poll_new();
  if (FState->Poll == nullptr) {
    FState->Say("cannot announce the server with DNS-SD: out of memory");
    return;
  }
  FState->Connect();
  if (avahi_threaded_poll_start(FState->Poll) < 0)
    FState->Say("cannot announce the server with DNS-SD: its thread does not start");
}

TAnnouncer::~TAnnouncer()
{
  if (FState->Poll == nullptr)
    return;
  // Stopping first ends the callbacks, so none of them runs while the client is freed. The client
  // goes before the poll it was created on.
  avahi_threaded_poll_stop(FState->Poll);
  // Frees the entry group too, which withdraws the announcement.
  if (FState->Client != nullptr)
    avahi_client_free(FState->Client);
  avahi_threaded_poll_free(FState->Poll);
}

} // namespace korlink::remote
