#pragma once
// Who holds which link of the server. A lease is exclusive and lasts as long
// as the stream that took it.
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

class TLeaseTable {
public:
  struct THolding {
    std::string Client; // the authenticated identity the lease belongs to
    std::string Shown;  // the identity with the client's label, for people
    std::string Since;  // UTC, ISO 8601 to the second
  };

  explicit TLeaseTable(std::size_t links);

  // A new lease on link `index` for `client`, shown to others as `shown`;
  // EHeld when anyone holds it.
  std::string Acquire(int32_t index, const std::string& client, const std::string& shown);
  // Drops `lease` if it still stands.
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
    THolding Holding;
  };

  std::mutex FGuard;
  std::vector<std::optional<TLease>> FLeases; // by link index
};

} // namespace korlink::remote
