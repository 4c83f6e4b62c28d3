#pragma once
// A link as the connection manager and the entry points see it. The engine's
// own link implements it for the local kinds; a program that carries another
// kind (a remote link) registers a maker of its own (KorLinkMakers.h).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KorFault.h"
#include "platform/Clock.h"

namespace korlink {

class IKorLink {
public:
  // A reply time-out that never passes.
  static constexpr int32_t ForeverMs = korlink::ForeverMs;

  virtual ~IKorLink() = default;

  // The canonical text of the probe line that opened it.
  virtual std::string Name() const = 0;
  // Queues a command, wrapped `layer` times for the command pipe; returns
  // without waiting for the instrument. EKorLink(leBroken) on a broken link,
  // std::length_error for a command too long once wrapped.
  virtual void Command(std::string_view text, int32_t layer) = 0;
  // Reply bytes waiting.
  virtual int32_t Available() = 0;
  // Waits until everything queued has been issued, then reads exactly
  // `length` reply bytes; raises EKorLink on failure. A time-out of 0 is the
  // link's default, ForeverMs no limit.
  virtual std::string Reply(int32_t length, int32_t timeoutMs) = 0;
  // As Reply, but empty instead of an exception.
  virtual std::string Receive(int32_t length, int32_t timeoutMs) = 0;
  // The faults met since the last call, oldest first; a broken link keeps
  // reporting leBroken at every call.
  virtual std::vector<TKorFault> TakeFaults() = 0;
  // True once the link can carry nothing more.
  virtual bool Broken() const = 0;
  // The link is listed at `index`; the dialogue log names it so from now on.
  virtual void SetLogIndex(int32_t index) = 0;
  // Called after reply bytes arrived, after the link broke and after it came
  // back: never under a lock of the link, perhaps more often than that, and
  // from any thread. The connection manager sets it once, before the link is
  // listed and before any call; the hook is cheap and never calls the link.
  virtual void SetReadyHook(std::function<void()> hook) = 0;
  // For a link about to close, from any thread: every wait of a caller on it,
  // now or later, ends with EKorLink(leAbort), and what is queued is dropped,
  // so that closing never waits behind a read or a long command. A link whose
  // waits end by themselves soon keeps the default.
  virtual void EndWaits() {}
};

} // namespace korlink
