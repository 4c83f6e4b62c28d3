#pragma once
// A REMOTE link: a link of its own, over one lease stream to the server
// that holds the instrument. Commands go to the server, which writes them
// to its link as a local link would (in chunks, each echo checked there);
// reply bytes come back as they arrive and wait here, so that Available and
// Receive work on them locally with the link's silence time-out.
//
// When the stream ends without this side ending it (the server restarted,
// the network was cut), calls in flight fail, and the link attaches again
// by itself, checks that the same instrument answers, and goes on; its
// faults say "reconnected" once. Bytes of the old stream are never handed
// to a caller of the new one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KorCon/IKorLink.h"
#include "KorSpec/KorLinkSpec.h"
#include "LinkProto.h"
#include "engine/KorFault.h"

namespace korlink::remote {

class TLeaseSession;
class TRemoteServer;

class TRemoteLink final : public IKorLink {
public:
  // How long a first attachment may take: the server may first wait for
  // queries before it to end and for the line to go quiet.
  static constexpr int32_t OpenWaitMs = 20000;
  // How often a detached link tries its server again.
  static constexpr int32_t RetryMs = 200;

  // An attached link, or null with the reason in `failure`.
  static std::unique_ptr<TRemoteLink> Connect(const TKorLinkSpec& spec, std::string& failure);
  ~TRemoteLink() override;
  TRemoteLink(const TRemoteLink&) = delete;
  TRemoteLink& operator=(const TRemoteLink&) = delete;

  std::string Name() const override;
  void Command(std::string_view text, int32_t layer) override;
  int32_t Available() override;
  std::string Reply(int32_t length, int32_t timeoutMs) override;
  std::string Receive(int32_t length, int32_t timeoutMs) override;
  std::vector<TKorFault> TakeFaults() override;
  bool Broken() const override;
  // The server's dialogue log records this link's exchanges.
  void SetLogIndex(int32_t) override {}
  void SetReadyHook(std::function<void()> hook) override;
  void EndWaits() override;

private:
  using TClock = std::chrono::steady_clock;
  enum class TState { Attaching, Attached, Detached };

  explicit TRemoteLink(const TKorLinkSpec& spec);
  // Opens a stream and waits until the server gives the link or refuses it
  // (or the link closes); the refusal's words, or "" once attached.
  std::string Attach(int32_t waitMs);
  // The instrument's identity through the stream just attached; "" when it
  // does not answer.
  std::string Identify();
  // Waits, guard held, until `length` bytes wait or none came for
  // `timeoutMs`; EKorLink on failure.
  std::string Take(std::unique_lock<std::mutex>& lock, int32_t length, int32_t timeoutMs, bool attaching);
  // Sends a command on the stream attached or being attached.
  void Send(std::string_view text, int32_t layer, bool attaching);
  void OnEvent(TLeaseSession& session, const v2::LeaseEvent& event);
  void OnEnded(TLeaseSession& session, const grpc::Status& status);
  void Ready();
  // Attaches again whenever the stream ends, until the link closes.
  void Reattach();

  const std::string FName, FServerAddress, FLinkName;
  std::shared_ptr<TRemoteServer> FServer;
  TKorFaultList FFaults;

  mutable std::mutex FGuard;
  std::condition_variable FWake;
  // Commands go out in the order their sequence numbers were given.
  // Lock order: FSendGuard, then FGuard.
  std::mutex FSendGuard;
  std::shared_ptr<TLeaseSession> FSession; // guarded; replaced by Attach alone
  TState FState = TState::Attaching;       // guarded
  std::string FRefusal;                    // guarded: why the last attachment ended
  bool FNotServed = false;                 // guarded: the server said it has no such link
  bool FOpened = false;                    // guarded: the server gave the current stream the link
  bool FClosing = false;                   // guarded
  bool FWaitsEnded = false;                // guarded
  bool FBroken = false;                    // guarded
  std::string FBrokenWords;                // guarded
  int32_t FTimeout = 100;                  // guarded; the server's link's own once attached
  std::string FReplies;                    // guarded
  TClock::time_point FLastArrival;         // guarded
  uint64_t FSequence = 0;                  // guarded: the last command sent
  uint64_t FWritten = 0;                   // guarded: the last the server wrote
  uint64_t FKeepFrom = 0;                  // guarded: bytes before this command are stale
  bool FSettleNext = false;                // guarded: an exchange failed since the last command
  std::string FIdentity;                   // the attaching thread's
  // Set once, while the stream's threads may already deliver: read as a copy.
  std::mutex FHookGuard;
  std::shared_ptr<const std::function<void()>> FReadyHook; // guarded by FHookGuard
  // Last: started once attached, stopped and joined by the destructor.
  std::thread FReattacher;
};

} // namespace korlink::remote
