#pragma once
// A serial or USB link that outlives its instrument going away. It owns the
// engine's link for the port; when that breaks because the instrument hung up
// (an adapter pulled out, an instrument switched off, a simulator restarted),
// a thread of its own waits for the same port to come back (TKorReconnect),
// opens it again with the whole open handshake and accepts it only as the very
// instrument that was lost. Until then every call fails at once with leBroken:
// nothing is queued for later, so no command of before runs after the return.
//
// Locks: FGuard guards the current link and the counts below; no hook runs
// and no call into a link is made while it is held, but for the link's
// Broken(), which reads two atomics.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorCon/IKorLink.h"
#include "KorSpec/KorLinkSpec.h"
#include "engine/KorFault.h"
#include "engine/KorReturnCheck.h"
#include "log/LinkLog.h"
#include "platform/PortWatch.h"
#include "platform/Thread.h"
#include "platform/WakeFd.h"

namespace korlink {

class TKorLink;

class TKorHealingLink final : public IKorLink, private TThread {
public:
  // Takes over `opened`, the open link for `spec`, whose port is at `path` now.
  TKorHealingLink(const TKorLinkSpec& spec, std::unique_ptr<TKorLink> opened, const std::string& path);
  ~TKorHealingLink() override;

  std::string Name() const override { return FName; }
  void Command(std::string_view text, int32_t layer) override;
  int32_t Available() override;
  std::string Reply(int32_t length, int32_t timeoutMs) override;
  std::string Receive(int32_t length, int32_t timeoutMs) override;
  std::vector<TKorFault> TakeFaults() override;
  // True while the instrument is away, and for good once one came back as
  // another or the port cannot be watched.
  bool Broken() const override;
  void SetLogIndex(int32_t index) override;
  void SetReadyHook(std::function<void()> hook) override;
  // Ends the waits of callers and any wait for the instrument's return.
  void EndWaits() override;

private:
  // A call on the current link: it stays whole until the call ends.
  class TCall;

  void Execute() override;
  // Waits until the current link broke; false when stopping.
  bool WaitForLoss();
  // Takes the broken link out of service; false when stopping.
  bool Release();
  // Closes the lost link once no call runs on it, keeping its faults.
  void DropLost();
  // Waits for the instrument's return and serves it again; false when it
  // stays broken or the link is stopping.
  bool Heal();
  // The link is broken for good, with `words` in its faults.
  void StaysBroken(const std::string& words);
  std::unique_ptr<TKorLink> Reopen(const std::string& path, TKorKnownInstrument& reached, std::string& why);
  // The current link may have broken: the healing thread looks.
  void Check();
  void CallReadyHook();

  const std::string FName;
  const std::unique_ptr<TKorLinkSpec> FSpec;
  const TPortTarget FTarget;
  const TKorKnownInstrument FKnown;
  TLinkLogView FLog;
  TKorFaultList FFaults;
  TWakeFd FStop; // raised for good when the link is stopping

  // Before the links, which outlive the rest: their threads call the hook
  // until each link is gone.
  std::mutex FHookGuard;
  std::function<void()> FReadyHook; // guarded by FHookGuard
  mutable std::mutex FGuard;
  std::condition_variable FChanged;
  std::unique_ptr<TKorLink> FLink; // null while the instrument is away
  std::unique_ptr<TKorLink> FLost; // the broken link, until the port is back
  int FCalls = 0;                  // calls running on FLink or FLost
  bool FCheck = false;             // FLink may have broken
  bool FStopping = false;
  bool FWaitsEnded = false;
  std::string FAwayWords = "instrument hung up"; // why it is broken while FLink is null
  // No command went to the link that came back yet, while one went to the
  // lost one: a reply asked for now would be the reply to that command.
  bool FOwed = false;
  bool FCommanded = false; // a command went to FLink
  int32_t FIndex = -1;
};

// Whether the serial and USB links opened from now on heal themselves: as
// the last SetReconnecting said, or else yes unless KORLINK_RECONNECT is "0".
bool Reconnecting();
// nullopt: as KORLINK_RECONNECT says again.
void SetReconnecting(std::optional<bool> on);

} // namespace korlink
