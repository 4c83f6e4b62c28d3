#pragma once
// One link per instrument, and its thread. Callers queue commands, which go
// out in chunks, each checked against the instrument's echo before the next
// goes out. Replies are read by callers once everything queued before them
// has been issued and checked.
//
// A chunk goes out from whichever thread can go on: the caller whose command
// finds the link idle sends the first chunk, and the thread that settles an
// echo sends the next, so a command costs no more thread hand-overs than the
// exchange itself. Echoes are checked where the transport's bytes arrive (the
// echo watch), and nobody waits for one. None of the senders waits for the
// instrument to take bytes either: what the transport does not take at once
// is finished by the link thread, which otherwise keeps the echo watch's
// silence limits and answers the abort of teardown.
#include <atomic>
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
#include "engine/KorEcho.h"
#include "engine/KorEchoWatch.h"
#include "engine/KorError.h"
#include "engine/KorFault.h"
#include "engine/KorInFlight.h"
#include "engine/KorQueue.h"
#include "log/LinkLog.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "transport/KorSock.h"

namespace korlink {

class TKorLinkFlash;
class TLinkOpenings;
class TKorLinkString;
class TKorLinkStringIdent;
class TKorLinkStringVendor;

// Trace bits of FTrace.
enum : uint16_t {
  trErrors = 0x0004,   // errors, time-outs and datagram problems
  trIssued = 0x0080,   // every chunk issued
  trReplies = 0x0100,  // every reply read
  trCommands = 0x0200, // commands before command-pipe wrapping
};

class TKorLink : public TThread, public IKorLink, private IKorEchoSink {
public:
  // Makes the transport for a link; the default picks it by the link's kind.
  using TransportFactory = std::function<TKorSockRef(TKorLink&)>;

  static constexpr int32_t CommandCapacity = 32768;
  static constexpr int32_t DefaultReplyCapacity = 131072;

  // Builds the link from its own copy of `spec` (parsed from its FullText)
  // and starts the thread. The link is not open yet.
  explicit TKorLink(const TKorLinkSpec& spec, const TransportFactory& makeTransport = {});
  // Stops the thread, closes the link and frees what it owns.
  ~TKorLink() override;

  // A new open link for the probe line parsed into `spec`, or null when that
  // line is not valid or the link does not open; then `failure`, when given,
  // gets the reason in words. Listed in `openings`, when given, while it
  // opens, so that its handshake can be ended from another thread.
  static std::unique_ptr<TKorLink> Connect(const TKorLinkSpec& spec, std::string* failure = nullptr,
                                           TLinkOpenings* openings = nullptr);

  // Queues a command, wrapped `layer` times for the command pipe; returns
  // without waiting for the instrument, though a command larger than the
  // queue's free room waits for the link thread to make room. A command that
  // would grow beyond 1 MiB by its wrapping is refused with std::length_error
  // before anything is queued; on a link whose thread has stopped it raises
  // EKorLink(leBroken).
  void Command(std::string_view text, int32_t layer) override;
  // Waits until everything queued has been issued, then reads exactly
  // `length` reply bytes; raises EKorLink on failure. 0 means FTimeout,
  // ForeverMs no limit.
  std::string Reply(int32_t length, int32_t timeoutMs) override;
  // As Reply, but empty instead of an exception.
  std::string Receive(int32_t length, int32_t timeoutMs) override;
  void EndWaits() override;
  int32_t Available() override;
  std::string Name() const override;
  // The instrument's identity on `layer`; empty when it does not answer.
  std::string Identify(int32_t layer);
  bool CheckIdentity(const std::string& id);
  bool Open();
  void Close();
  // Why the last Open failed, in words for a person; empty after one that
  // succeeded.
  const std::string& OpenFailure() const { return FOpenFailure; }
  // The faults the link met since the last call, and those its transport
  // relays; a link whose instrument hung up or whose thread stopped says
  // leBroken at every call. Any thread may ask.
  std::vector<TKorFault> TakeFaults() override;
  // The instrument hung up, or the link thread stopped.
  bool Broken() const override;
  // Logs the link as opened under `index`.
  void SetLogIndex(int32_t index) override;
  void SetReadyHook(std::function<void()> hook) override;
  // Reply bytes arrived, or the link broke: tells the ready hook. Any thread,
  // holding no lock of the link.
  void TellReady();
  // A thread of the link (its reader) died with `why`: the link is broken
  // from now on, and every caller waiting on it is released. Any thread.
  void ThreadDied(const std::string& why);

  // The link's echo watch, through which its transport passes every byte it
  // receives.
  TKorEchoWatch& Echo() { return FEcho; }

  // The device strings kept in the instrument's flash.
  std::string ReadIdent();
  std::string ReadVendor();
  std::string ReadString8();
  std::string ReadString4();

  // The link's parts and settings; other parts of the engine read them.
  std::unique_ptr<TKorLinkSpec> FSpec;
  TKorSockRef FSock;
  std::unique_ptr<TKorQueue> FCommands;
  std::unique_ptr<TEvent> FIdle;
  std::atomic<int32_t> FChunk{0}; // written by the opening thread, read by the link thread
  int32_t FTimeout = 100;
  double FLatency = 0.001;
  std::unique_ptr<TKorLinkFlash> FFlash;
  std::unique_ptr<TKorLinkString> FString8;
  std::unique_ptr<TKorLinkStringIdent> FIdent;
  std::unique_ptr<TKorLinkString> FString4;
  std::unique_ptr<TKorLinkStringVendor> FVendor;
  std::string FIdentity;
  std::atomic<uint16_t> FTrace{0};
  int32_t FReplyCapacity = DefaultReplyCapacity;
  std::atomic<bool> FOpen{false};
  std::string FDelimiters = ">U|!rw";
  // What the dialogue log knows of this link.
  TLinkLogView FLog;

protected:
  void Execute() override;
  // Command's work after it was logged: queues `text`, wrapped `layer` times.
  void Queue(std::string_view text, int32_t layer);

private:
  // What a failed chunk was doing, for the words of a fault.
  enum class TStage { Writing, Echo };
  using TChunk = TKorInFlight::TChunk;

  bool Tracing(uint16_t bit) const { return (FTrace.load(std::memory_order_relaxed) & bit) != 0; }
  int32_t LatencyMs() const;
  // Until everything queued has been issued and settled.
  void WaitIdle();
  // One attempt of Open, which began at `startedMs` (NowMs).
  bool OpenAttempt(bool& retry, int64_t startedMs);
  // Recovery after a failed exchange: the queue goes, and the transport is
  // flushed where callers must be released.
  void Recover(EKorLinkErrno code, TStage stage);
  // Sending met something it cannot recover from: the link stops, and every
  // waiting and later call fails with leBroken; `why` is the fault's words.
  void Stopped(const std::string& why);
  void NoteFault(TKorFault fault);

  // The one send path. Sends chunks for as long as one is queued and none is
  // in flight; called by any thread that may have made that so.
  void IssueWhileReady();
  // The next chunk of the queue; empty, with the link marked idle, when
  // nothing is queued.
  std::string NextChunk();
  // Sends `chunk` from the slot's holder; true when it was settled here, so
  // that the holder may send the next.
  bool Send(const std::string& chunk);
  // The whole chunk went out: its echo is timed from now, or, when it came
  // already, settled here (true).
  bool Sent(const TChunk& chunk);
  // The link thread's errand: writes the part of the chunk in flight that the
  // transport did not take at once.
  void WriteTail();
  // Settles a chunk by its echo's outcome: a good one lets the next chunk go
  // (the caller sends it); a failure recovers, then waits for the line to go
  // quiet.
  void Settle(const TChunk& chunk, const TEchoOutcome& outcome, TStage stage);
  // The echo watch's outcomes, from whichever thread completed or failed them.
  void EchoCame(TEchoOutcome outcome) override;
  void TraceMismatch(const std::string& chunk, const std::string& echo) const;

  TKorEchoWatch FEcho{*this};
  TKorInFlight FInFlight;
  std::atomic<bool> FThreadStopped{false};
  std::atomic<bool> FWaitsEnded{false};
  TKorFaultList FFaults;
  // Set once, while the link's threads may already run: read as a copy.
  std::mutex FReadyGuard;
  std::shared_ptr<const std::function<void()>> FReady; // guarded by FReadyGuard
  std::string FOpenFailure;                            // opening thread only
  bool FDraining = false;                              // opening thread only: the handshake empties the line
};

// The trace word a new link starts with: KORLINK_TRACE (decimal or 0x-hex), 0 when unset.
uint16_t TraceFromEnvironment();

} // namespace korlink
