/*
 * Chooses the transport object and the chunk, time-out and latency settings for a kind of link.
 * Both choices look first in one process-wide map, which RegisterTransport fills under a mutex,
 * and fall back to a built-in switch, so a registration also overrides a built-in kind. The lookup
 * happens at each call: a transport made before a registration stays as it was.
 */
#include "engine/KorSockFactory.h"

#include <map>
#include <mutex>

#include "KorVirtual/KorSockNIL.h"
#include "engine/KorError.h"
#include "transport/KorSockTTY.h"
#include "transport/KorSockUDP.h"

namespace korlink {

namespace {

struct TRegistered {
  TTransportMaker Make;
  TKorLinkSettings Settings;
};

struct TRegistry {
  std::mutex Guard;
  std::map<TKorLinkKind, TRegistered> Kinds;
};

// Function-local, so that static initialisers elsewhere may register.
TRegistry& Registry()
{
  static TRegistry registry;
  return registry;
}

const TRegistered* Registered(TKorLinkKind kind)
{
  TRegistry& registry = Registry();
  const std::lock_guard lock(registry.Guard);
  const auto found = registry.Kinds.find(kind);
  return found == registry.Kinds.end() ? nullptr : &found->second;
}

// The transport of a kind nobody registered: it never opens, and says why.
class TKorSockMissing : public TKorSock {
public:
  using TKorSock::TKorSock;
  bool Open() override { return false; }
  void Write(std::string_view) override {}
  // Write drops its bytes without a word, so a caller that went on after Open returned false
  // learns of it here, by the exception.
  std::string Read(int32_t, int32_t) override { throw EKorLink(leBroken); }
  void Flush() override {}
  void Close() override {}
  std::string OpenError() const override { return "this program cannot reach remote links"; }
};

} // namespace

void RegisterTransport(TKorLinkKind kind, TTransportMaker make, TKorLinkSettings settings)
{
  TRegistry& registry = Registry();
  const std::lock_guard lock(registry.Guard);
  // Registering a kind again replaces its earlier entry.
  registry.Kinds[kind] = TRegistered{std::move(make), settings};
}

TKorLinkSettings SettingsForKind(TKorLinkKind kind)
{
  if (const TRegistered* registered = Registered(kind))
    return registered->Settings;
  switch (kind) {
  case lkTTY:
  case lkUSB: return {128, 100, 0.001};
  case lkUDP: return {64, 2000, 0.1};
  case lkMCAST: return {64, 100, 0.1};
  case lkNIL:
  case lkREMOTE: break;
  }
  // Reached by lkNIL and by an unregistered lkREMOTE: chunks of 255 bytes, 100 ms time-out, 1 ms
  // latency.
  return {255, 100, 0.001};
}

TKorSockRef CreateTransport(TKorLink& link, TKorLinkKind kind)
{
  if (const TRegistered* registered = Registered(kind))
    return registered->Make(link);
  switch (kind) {
  case lkTTY:
  case lkUSB: return std::make_shared<TKorSockTTY>(link);
  case lkUDP: return std::make_shared<TKorSockUDP>(link);
  case lkMCAST: return std::make_shared<TKorSockMCAST>(link);
  case lkREMOTE: return std::make_shared<TKorSockMissing>(link);
  case lkNIL: break;
  }
  return std::make_shared<TKorSockNIL>(link);
}

} // namespace korlink
