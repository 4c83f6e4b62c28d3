#pragma once
// Who holds which link of the server. A lease is exclusive, belongs to the
// client that took it (its id is known to that client alone) and lapses
// after its time without a renewal, unless a call keeps it: then it lasts as
// long as that call.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korlink::remote {

// A link held by another client: "held by NAME since TIME".
class EHeld : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A lease id that names no lease of this client (unknown, lapsed, released).
class ENoLease : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TLeaseTable {
public:
  using TClock = std::chrono::steady_clock;

  struct THolding {
    std::string Client; // the authenticated identity the lease belongs to
    std::string Shown;  // the identity with the client's label, for people
    std::string Since;  // UTC, ISO 8601 to the second
  };

  explicit TLeaseTable(std::size_t links);

  // A new lease on link `index` for `client`, shown to others as `shown`;
  // EHeld when anyone holds it.
  std::string Acquire(int32_t index, const std::string& client, const std::string& shown, uint32_t leaseMs);
  // The link of `lease`, whose time starts again; ENoLease when it has none.
  int32_t Renew(const std::string& lease, const std::string& client);
  // The link of `lease`, leaving its time alone; ENoLease when it has none.
  int32_t LinkOf(const std::string& lease, const std::string& client);
  void Release(const std::string& lease, const std::string& client);
  // Ties `lease` to the one call that keeps it: false when a call keeps it
  // already; ENoLease when it names no lease of `client`.
  bool Bind(const std::string& lease, const std::string& client);
  // Drops `lease` if it still stands: the call that kept it has ended.
  void Drop(const std::string& lease);
  // Who holds link `index`, if anyone does.
  std::optional<THolding> Holder(int32_t index);
  // EHeld when anyone holds link `index`: a call without the lease, even
  // from the holder's identity, would take the holder's replies.
  void CheckFree(int32_t index);
  void ReleaseAll();

private:
  struct TLease {
    std::string Id;
    std::string Client;
    std::string Shown;
    std::string Since;
    uint32_t LeaseMs = 0;
    TClock::time_point Expiry;
    bool Bound = false;
  };
  // Drops the lease on link `index` once its time has run out. Guard held.
  void Lapse(std::size_t index, TClock::time_point now);
  std::size_t Find(const std::string& lease, const std::string& client, TClock::time_point now);

  std::mutex FGuard;
  std::vector<std::optional<TLease>> FLeases; // by link index
};

} // namespace korlink::remote
