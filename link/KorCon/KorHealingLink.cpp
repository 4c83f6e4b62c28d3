#include "KorCon/KorHealingLink.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "engine/KorReconnect.h"
#include "platform/SerialPort.h"
#include "platform/SerialPortList.h"

namespace korlink {

namespace {

// Waiting for a port needs little, but the reopen runs the whole open
// handshake, pattern matching included, on this thread.
constexpr std::size_t HealStackSize = 1024u * 1024u;

std::atomic<int> ReconnectSetting{-1}; // -1: as the environment says, else 0 or 1

TKorKnownInstrument KnownOf(TKorLink& link)
{
  return {link.FIdentity, link.ReadIdent()};
}

} // namespace

bool Reconnecting()
{
  const int on = ReconnectSetting.load(std::memory_order_acquire);
  if (on >= 0)
    return on == 1;
  const char* value = std::getenv("KORLINK_RECONNECT");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

void SetReconnecting(std::optional<bool> on)
{
  ReconnectSetting.store(on ? (*on ? 1 : 0) : -1, std::memory_order_release);
}

// What a call does to a reply owed to the lost link.
enum class TUse { Command, Reply, Other };

class TKorHealingLink::TCall {
public:
  // EKorLink(leAbort) after EndWaits, leBroken while the instrument is away
  // and for a reply owed to the lost link.
  TCall(TKorHealingLink& owner, TUse use) : FOwner(owner)
  {
    const std::lock_guard lock(owner.FGuard);
    if (owner.FWaitsEnded && use != TUse::Other)
      throw EKorLink(leAbort);
    // The lost link is still asked for the faults it met.
    TKorLink* link = owner.FLink ? owner.FLink.get() : use == TUse::Other ? owner.FLost.get() : nullptr;
    if (link == nullptr || (use == TUse::Reply && owner.FOwed))
      throw EKorLink(leBroken);
    // Broken and not yet taken out of service: a command would be queued for
    // nobody (the link's own check is two atomic loads).
    if (use == TUse::Command && link->Broken()) {
      owner.FCheck = true;
      owner.FChanged.notify_all();
      throw EKorLink(leBroken);
    }
    if (use == TUse::Command) {
      owner.FOwed = false;
      owner.FCommanded = true;
    }
    ++owner.FCalls;
    FLink = link;
  }
  ~TCall()
  {
    const bool broken = FLink->Broken();
    {
      const std::lock_guard lock(FOwner.FGuard);
      --FOwner.FCalls;
      FOwner.FCheck = FOwner.FCheck || broken;
    }
    FOwner.FChanged.notify_all();
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  TKorLink* operator->() const { return FLink; }

private:
  TKorHealingLink& FOwner;
  TKorLink* FLink;
};

TKorHealingLink::TKorHealingLink(const TKorLinkSpec& spec, std::unique_ptr<TKorLink> opened,
                                 const std::string& path)
    : TThread("kor-heal", HealStackSize), FName(spec.FullText()),
      FSpec(std::make_unique<TKorLinkSpec>(spec.FullText())), FTarget(TargetOf(path, ListSerialPorts())),
      FKnown(KnownOf(*opened)), FLink(std::move(opened))
{
  FLog.Name = FName;
  FLink->SetReadyHook([this] {
    Check();
    CallReadyHook();
  });
  // The link may have broken before it had the hook.
  Check();
  Start();
}

TKorHealingLink::~TKorHealingLink()
{
  {
    const std::lock_guard lock(FGuard);
    FStopping = true;
  }
  FChanged.notify_all();
  Terminate();
  FStop.Raise();
  WaitFor();
}

void TKorHealingLink::Command(std::string_view text, int32_t layer)
{
  TCall(*this, TUse::Command)->Command(text, layer);
}

int32_t TKorHealingLink::Available()
{
  try {
    return TCall(*this, TUse::Reply)->Available();
  } catch (const EKorLink&) {
    return 0;
  }
}

std::string TKorHealingLink::Reply(int32_t length, int32_t timeoutMs)
{
  return TCall(*this, TUse::Reply)->Reply(length, timeoutMs);
}

std::string TKorHealingLink::Receive(int32_t length, int32_t timeoutMs)
{
  try {
    return TCall(*this, TUse::Reply)->Receive(length, timeoutMs);
  } catch (const EKorLink&) {
    return {};
  }
}

std::vector<TKorFault> TKorHealingLink::TakeFaults()
{
  std::vector<TKorFault> faults = FFaults.Take();
  try {
    const TCall call(*this, TUse::Other);
    for (TKorFault& fault : call->TakeFaults())
      faults.push_back(std::move(fault));
  } catch (const EKorLink&) {
    // Neither a link nor a lost one: the words below say why.
  }
  std::string away;
  {
    const std::lock_guard lock(FGuard);
    if (!FLink)
      away = FAwayWords;
  }
  // While away, as a broken link does, it says so at every call.
  if (!away.empty() &&
      std::none_of(faults.begin(), faults.end(), [](const TKorFault& f) { return f.Code == leBroken; }))
    faults.push_back({leBroken, away});
  return faults;
}

bool TKorHealingLink::Broken() const
{
  const std::lock_guard lock(FGuard);
  // The link's own check is two atomic loads; it calls no hook.
  return !FLink || FLink->Broken();
}

void TKorHealingLink::SetLogIndex(int32_t index)
{
  {
    const std::lock_guard lock(FGuard);
    FIndex = index;
  }
  FLog.Index.store(index, std::memory_order_relaxed);
  try {
    TCall(*this, TUse::Other)->SetLogIndex(index);
  } catch (const EKorLink&) {
    // Away: the link that comes back is listed under the index.
  }
}

void TKorHealingLink::SetReadyHook(std::function<void()> hook)
{
  const std::lock_guard lock(FHookGuard);
  FReadyHook = std::move(hook);
}

void TKorHealingLink::EndWaits()
{
  TKorLink* link = nullptr;
  {
    const std::lock_guard lock(FGuard);
    FWaitsEnded = true;
    FStopping = true;
    // Calls running on it keep it whole until EndWaits below has returned:
    // the healing thread lets go of a link only once no call runs on it.
    if (FLink) {
      ++FCalls;
      link = FLink.get();
    }
  }
  FChanged.notify_all();
  FStop.Raise();
  if (link != nullptr) {
    link->EndWaits();
    {
      const std::lock_guard lock(FGuard);
      --FCalls;
    }
    FChanged.notify_all();
  }
}

void TKorHealingLink::Check()
{
  {
    const std::lock_guard lock(FGuard);
    FCheck = true;
  }
  FChanged.notify_all();
}

void TKorHealingLink::CallReadyHook()
{
  std::function<void()> hook;
  {
    const std::lock_guard lock(FHookGuard);
    hook = FReadyHook;
  }
  if (hook)
    hook();
}

void TKorHealingLink::Execute()
{
  try {
    while (WaitForLoss() && Release() && Heal()) {
    }
  } catch (const std::exception& e) {
    StaysBroken(std::string("reconnecting stopped: ") + e.what());
  }
}

void TKorHealingLink::StaysBroken(const std::string& words)
{
  std::unique_ptr<TKorLink> link;
  {
    std::unique_lock lock(FGuard);
    FAwayWords = words;
    link = std::move(FLink);
    FChanged.wait(lock, [this] { return FCalls == 0; });
  }
  // Closed outside the lock: its threads may call the hook as they end.
  link.reset();
  FFaults.Note({leBroken, words});
  LogLost(FLog, words);
  CallReadyHook();
}

bool TKorHealingLink::WaitForLoss()
{
  for (;;) {
    std::unique_lock lock(FGuard);
    FChanged.wait(lock, [this] { return FCheck || FStopping; });
    if (FStopping)
      return false;
    FCheck = false;
    if (FLink->Broken())
      return true;
  }
}

bool TKorHealingLink::Release()
{
  {
    const std::lock_guard lock(FGuard);
    // From now on calls fail at once; those running on the broken link end
    // by themselves, as it is broken. It is kept until the port is back, as
    // its threads may still be noting what the loss cost.
    FLost = std::move(FLink);
    FAwayWords = "instrument hung up";
    FOwed = FCommanded;
    FCommanded = false;
  }
  LogLost(FLog, "instrument hung up");
  CallReadyHook();
  const std::lock_guard lock(FGuard);
  return !FStopping;
}

void TKorHealingLink::DropLost()
{
  std::unique_ptr<TKorLink> lost;
  {
    std::unique_lock lock(FGuard);
    lost = std::move(FLost);
    FChanged.wait(lock, [this] { return FCalls == 0; });
  }
  if (!lost)
    return;
  // Its faults stay for the caller to take, before the words of the return.
  for (TKorFault& fault : lost->TakeFaults())
    FFaults.Note(std::move(fault));
  // Closed before the port is opened again: its locks go with it.
  lost.reset();
}

bool TKorHealingLink::Heal()
{
  std::unique_ptr<TKorLink> back;
  TKorReconnect reconnect(FTarget, FKnown,
                          [&](const std::string& path, TKorKnownInstrument& reached, std::string& why) {
                            DropLost();
                            back = Reopen(path, reached, why);
                            return back != nullptr;
                          });
  std::string words;
  const TKorReconnect::TOutcome outcome = reconnect.Run(FStop.Fd(), words);
  DropLost();
  if (outcome != TKorReconnect::TOutcome::Reconnected) {
    // Another instrument, or one that cannot be waited for: closed at once,
    // and the link stays broken with words that say why.
    back.reset();
    if (outcome != TKorReconnect::TOutcome::Stopped)
      StaysBroken(words);
    return false;
  }
  back->SetReadyHook([this] {
    Check();
    CallReadyHook();
  });
  const std::string identity = back->FIdentity;
  int32_t index = -1;
  {
    const std::lock_guard lock(FGuard);
    if (FStopping)
      return false;
    index = FIndex;
  }
  if (index >= 0)
    back->SetLogIndex(index);
  FFaults.Note({leOK, words});
  LogReconnected(FLog, identity);
  {
    const std::lock_guard lock(FGuard);
    FLink = std::move(back);
    // It may have broken already, before its hook was set.
    FCheck = true;
  }
  CallReadyHook();
  return true;
}

std::unique_ptr<TKorLink> TKorHealingLink::Reopen(const std::string& path, TKorKnownInstrument& reached,
                                                  std::string& why)
{
  std::unique_ptr<TKorLink> link;
  if (path == TSerialPort::DeviceName(FSpec->ShortText())) {
    link = TKorLink::Connect(*FSpec, &why);
  } else {
    // An adapter back under another node name.
    TKorLinkSpec moved(FSpec->FullText());
    moved.FPortName = path;
    moved.FPort = -1;
    link = TKorLink::Connect(moved, &why);
  }
  if (link)
    reached = KnownOf(*link);
  return link;
}

} // namespace korlink
