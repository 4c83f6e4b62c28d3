#pragma once
// Tells the network where korlink serve listens: one DNS-SD service of type
// _korlink._tcp for each TCP port others can reach, published through the
// Avahi daemon, with what a client needs to know before it dials.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korlink::remote {

constexpr const char* ServiceType = "_korlink._tcp";

struct TAnnouncement {
  // HOST:PORT as the server listens, the port the one it got.
  std::vector<std::string> Addresses;
  std::string Version;
  std::size_t Links = 0;
  bool Tls = false, Tokens = false, ClientCertificates = false;
  // Of the server's certificate, as `openssl x509 -fingerprint -sha256`
  // shows it; empty without TLS.
  std::string Fingerprint;
};

// The TXT records of the announcement: "version=", "links=", "tls=",
// "tokens=", "client-cert=" (yes or no) and, with TLS, "sha256=".
std::vector<std::string> TxtRecords(const TAnnouncement& announcement);

// The SHA-256 fingerprint of the first certificate in `pem`, upper-case hex
// pairs joined by ':'; empty when it holds none.
std::string CertificateFingerprint(const std::string& pem);

class TAnnouncer {
public:
  // Announces until destroyed, again whenever the Avahi daemon comes back.
  // `say` is told, once, when no daemon is there or an announcement fails;
  // it is called from the announcer's own thread.
  TAnnouncer(TAnnouncement announcement, std::function<void(const std::string&)> say);
  ~TAnnouncer();
  TAnnouncer(const TAnnouncer&) = delete;
  TAnnouncer& operator=(const TAnnouncer&) = delete;

private:
  struct TState;
  std::unique_ptr<TState> FState;
};

} // namespace korlink::remote
