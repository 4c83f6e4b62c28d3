#include "server/LeaseTable.h"

#include <ctime>
#include <random>
#include <utility>

namespace korlink::remote {

namespace {

std::string UtcNow()
{
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// 128 random bits as hex: not guessable by another client of the server.
std::string NewLeaseId()
{
  static std::mutex guard;
  static std::random_device device;
  const std::lock_guard lock(guard);
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = device();
    for (int i = 0; i < 8; ++i, bits >>= 4)
      id += digits[bits & 0xF];
  }
  return id;
}

} // namespace

TLeaseTable::TLeaseTable(std::size_t links) : FLeases(links) {}

void TLeaseTable::Lapse(std::size_t index, TClock::time_point now)
{
  // A lease a call keeps ends with that call, not with time: a server or
  // client that stalls for longer than the lease does not lose it.
  if (FLeases[index] && !FLeases[index]->Bound && FLeases[index]->Expiry <= now)
    FLeases[index].reset();
}

std::string TLeaseTable::Acquire(int32_t index, const std::string& client, const std::string& shown,
                                 uint32_t leaseMs)
{
  const std::lock_guard lock(FGuard);
  const auto slot = static_cast<std::size_t>(index);
  const TClock::time_point now = TClock::now();
  Lapse(slot, now);
  if (FLeases[slot])
    throw EHeld("held by " + FLeases[slot]->Shown + " since " + FLeases[slot]->Since);
  FLeases[slot] =
      TLease{NewLeaseId(), client, shown, UtcNow(), leaseMs, now + std::chrono::milliseconds(leaseMs)};
  return FLeases[slot]->Id;
}

std::size_t TLeaseTable::Find(const std::string& lease, const std::string& client, TClock::time_point now)
{
  for (std::size_t i = 0; i < FLeases.size(); ++i) {
    Lapse(i, now);
    if (FLeases[i] && !lease.empty() && FLeases[i]->Id == lease && FLeases[i]->Client == client)
      return i;
  }
  throw ENoLease("no such lease: it lapsed, was released, or is another client's");
}

int32_t TLeaseTable::Renew(const std::string& lease, const std::string& client)
{
  const std::lock_guard lock(FGuard);
  const TClock::time_point now = TClock::now();
  const std::size_t index = Find(lease, client, now);
  FLeases[index]->Expiry = now + std::chrono::milliseconds(FLeases[index]->LeaseMs);
  return static_cast<int32_t>(index);
}

int32_t TLeaseTable::LinkOf(const std::string& lease, const std::string& client)
{
  const std::lock_guard lock(FGuard);
  return static_cast<int32_t>(Find(lease, client, TClock::now()));
}

void TLeaseTable::Release(const std::string& lease, const std::string& client)
{
  const std::lock_guard lock(FGuard);
  FLeases[Find(lease, client, TClock::now())].reset();
}

bool TLeaseTable::Bind(const std::string& lease, const std::string& client)
{
  const std::lock_guard lock(FGuard);
  TLease& held = *FLeases[Find(lease, client, TClock::now())];
  return !std::exchange(held.Bound, true);
}

void TLeaseTable::Drop(const std::string& lease)
{
  const std::lock_guard lock(FGuard);
  for (std::optional<TLease>& held : FLeases)
    if (held && held->Id == lease)
      held.reset();
}

std::optional<TLeaseTable::THolding> TLeaseTable::Holder(int32_t index)
{
  const std::lock_guard lock(FGuard);
  const auto slot = static_cast<std::size_t>(index);
  Lapse(slot, TClock::now());
  if (!FLeases[slot])
    return std::nullopt;
  return THolding{FLeases[slot]->Client, FLeases[slot]->Shown, FLeases[slot]->Since};
}

void TLeaseTable::CheckFree(int32_t index)
{
  if (const std::optional<THolding> holding = Holder(index))
    throw EHeld("held by " + holding->Shown + " since " + holding->Since);
}

void TLeaseTable::ReleaseAll()
{
  const std::lock_guard lock(FGuard);
  for (std::optional<TLease>& lease : FLeases)
    lease.reset();
}

} // namespace korlink::remote
