#pragma once
// One link per instrument, and its thread. Callers queue commands, which go
// out in chunks, each checked against the instrument's echo before the next
// goes out. Replies are read by callers once everything queued before them
// has been issued and checked.
//
// On a transport that checks echoes where its bytes arrive (the stream
// transports), a chunk goes out from whichever thread can go on: the caller
// whose command finds the link idle sends the first chunk, and the thread that
// completes an echo sends the next, so a command costs no more thread
// hand-overs than the exchange itself. None of them waits for the instrument
// to take bytes: what the transport does not take at once is finished by the
// link thread, which otherwise only answers the abort of teardown. On any
// other transport the link thread sends every chunk and waits for its echo.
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
#include "engine/KorError.h"
#include "engine/KorFault.h"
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
  void Issue(const std::string& chunk);
  // Command's work after it was logged: queues `text`, wrapped `layer` times.
  void Queue(std::string_view text, int32_t layer);

private:
  // What a failed chunk was doing, for the words of a fault.
  enum class TStage { Writing, Echo };

  bool Tracing(uint16_t bit) const { return (FTrace.load(std::memory_order_relaxed) & bit) != 0; }
  int32_t LatencyMs() const;
  // One attempt of Open, which began at `startedMs` (NowMs).
  bool OpenAttempt(bool& retry, int64_t startedMs);
  // Recovery after an EKorLink: the queue goes, and the transport is flushed
  // where callers must be released.
  void Recover(EKorLinkErrno code, TStage stage);
  // Sending met something it cannot recover from: the link stops, and every
  // waiting and later call fails with leBroken; `why` is the fault's words.
  void Stopped(const std::string& why);
  void NoteFault(TKorFault fault);

  // Sending on a transport that checks echoes where they arrive.
  // The link thread's part: it finishes sends that could not go out at once,
  // and answers the abort of teardown.
  void FinishSends();
  void FinishSend();
  // Sends chunks for as long as one is queued and none awaits its echo;
  // called by any thread that may have made that so.
  void IssueWhileReady();
  // The chunk sent and not yet settled, on a watching transport.
  struct TInFlight {
    std::string Chunk;
    TEchoTicket Ticket = 0;
    std::string Unsent;     // its bytes the transport did not take at once
    bool TailGoing = false; // the link thread is writing Unsent
    bool Quieting = false;  // its echo failed; the line is to go quiet
    bool Released = false;  // settled while its tail was going
  };
  // Sends the chunk in flight, whose echo the transport watches; it is
  // settled here when the transport can receive nothing more, and otherwise
  // by EchoCame.
  void SendWatched(const TInFlight& sent);
  // Settles a chunk by its echo's outcome: a good one lets the next chunk go;
  // a failure recovers, then waits for the line to go quiet.
  void Settle(const TInFlight& sent, const TEchoOutcome& outcome, TStage stage);
  // The chunk `ticket` is no longer in flight.
  void Release(TEchoTicket ticket);
  void EchoCame(TEchoOutcome outcome) override;
  void TraceMismatch(const std::string& chunk, const std::string& echo) const;

  bool FWatched = false;           // set before the thread starts
  TStage FStage = TStage::Writing; // Issue's stage; link thread only
  // Guarded by FCommands' lock.
  std::optional<TInFlight> FInFlight;
  TEchoTicket FTickets = 0; // chunks sent so far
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
