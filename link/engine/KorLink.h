#pragma once
// One link per instrument, and its thread. Callers queue commands; the link
// thread sends them in chunks, each checked against the instrument's echo
// before the next goes out. Replies are read by callers once the thread has
// issued everything queued before them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorQueue.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "transport/KorSock.h"

namespace korlink {

class TKorLinkFlash;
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

class TKorLink : public TThread {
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
  // line is not valid or the link does not open.
  static std::unique_ptr<TKorLink> Connect(const TKorLinkSpec& spec);

  // Queues a command, wrapped `layer` times for the command pipe; returns at
  // once. A command that would grow beyond 1 MiB by its wrapping is refused
  // with std::length_error before anything is queued.
  void Command(std::string_view text, int32_t layer);
  // Waits until everything queued has been issued, then reads exactly
  // `length` reply bytes; raises EKorLink on failure. 0 means FTimeout.
  std::string Reply(int32_t length, int32_t timeoutMs);
  // As Reply, but empty instead of an exception.
  std::string Receive(int32_t length, int32_t timeoutMs);
  int32_t Available();
  std::string Name() const;
  // The instrument's identity on `layer`; empty when it does not answer.
  std::string Identify(int32_t layer);
  bool CheckIdentity(const std::string& id);
  bool Open();
  void Close();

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

protected:
  void Execute() override;
  void Issue(const std::string& chunk);

private:
  bool Tracing(uint16_t bit) const { return (FTrace.load(std::memory_order_relaxed) & bit) != 0; }
  int32_t LatencyMs() const;
  bool OpenAttempt(bool& retry);
};

// The trace word a new link starts with: KORLINK_TRACE (decimal or 0x-hex), 0 when unset.
uint16_t TraceFromEnvironment();

} // namespace korlink
