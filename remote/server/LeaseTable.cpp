/*
 * Keeps one optional lease per link, in a vector sized at construction and indexed by link number.
 * Acquire fills an empty slot under a fresh random id; Drop searches by that id, so a late drop
 * cannot free a newer lease. One mutex guards the slots, and Holder returns a copy.
 */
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
    // Lowest four bits first: 0x1234ABCD is appended as "dcba4321".
    for (int i = 0; i < 8; ++i, bits >>= 4)
      id += digits[bits & 0xF];
  }
  return id;
}

} // namespace

TLeaseTable::TLeaseTable(std::size_t links) : FLeases(links) {}

std::string TLeaseTable::Acquire(int32_t index, const std::string& client, const std::string& shown)
{
  const std::lock_guard lock(FGuard);
  // `index` is not checked here: callers must turn away IndexOf's -1 first.
  std::optional<TLease>& slot = FLeases[static_cast<std::size_t>(index)];
  if (slot)
    throw EHeld("held by " + slot->Holding.Shown + " since " + slot->Holding.Since);
  slot = TLease{NewLeaseId(), {client, shown, UtcNow()}};
  return slot->Id;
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
  const std::optional<TLease>& slot = FLeases[static_cast<std::size_t>(index)];
  if (!slot)
    return std::nullopt;
  return slot->Holding;
}

void TLeaseTable::CheckFree(int32_t index)
{
  // Holder locks FGuard itself, so it must not be held here. The answer may be stale on return;
  // Acquire decides.
  if (const std::optional<THolding> holding = Holder(index))
    throw EHeld("held by " + holding->Shown + " since " + holding->Since);
}

void TLeaseTable::ReleaseAll()
{
  const std::lock_guard lock(FGuard);
  // Slots are emptied, not erased, so link indexes stay valid.
  for (std::optional<TLease>& lease : FLeases)
    lease.reset();
}

} // namespace korlink::remote
