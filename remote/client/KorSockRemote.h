#pragma once
// The transport of a REMOTE link: every operation is a call to the server
// that holds the instrument, on a lease this transport takes when it opens
// and renews until it closes, with a call kept open meanwhile so that the
// lease ends with this process's connection. The server checks the
// instrument's echoes, so a chunk's echo here is the chunk itself once the
// server has taken it, and a call that fails makes the link fail as a line
// would: leTimeOut when the server does not answer in time, leBroken when it
// is gone or has dropped the lease.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "engine/KorError.h"
#include "transport/KorSock.h"

namespace korlink::remote {

class TLeaseHold;
class TRemoteServer;

class TKorSockRemote : public TKorSock {
public:
  // How long a lease lasts without renewal; it is renewed three times as often.
  static constexpr uint32_t LeaseMs = 2000;
  // What a call may take beyond the time the link allows its instrument.
  static constexpr int32_t CallAllowanceMs = 500;

  explicit TKorSockRemote(TKorLink& link);
  ~TKorSockRemote() override;

  bool Open() override;
  // Every write is a call to the server: none goes out without waiting, so
  // the link's own thread makes them.
  std::size_t WriteNow(std::string_view) override { return 0; }
  // Tells the link's echo watch the chunk's echo, or the call's failure.
  void Write(std::string_view data) override;
  // The server checks the echoes and settles its line itself.
  bool EchoesAtOnce() const override { return true; }
  int32_t Available() override;
  std::string Read(int32_t count, int32_t timeoutMs) override;
  void Flush() override;
  void Close() override;
  void Interrupt() override;
  bool Broken() const override;
  std::string OpenError() const override;
  std::vector<TKorFault> TakeFaults() override;

private:
  // Renews the lease until Close; a renewal that fails marks the link broken.
  void RenewWhileOpen();
  void StopRenewing();
  // The server ended the call keeping the lease: the lease is gone.
  void LostHold(const grpc::Status& status);
  void NoteFault(const grpc::Status& status);
  // The server's own words for its link's faults, which name their codes.
  void NoteServerFault(const std::string& words);
  // Turns a failed call into the link's error, remembering a lost server.
  [[noreturn]] void Fail(EKorLinkErrno code);

  std::string FServerAddress, FLinkName;
  std::shared_ptr<TRemoteServer> FServer;
  std::string FLease; // set by Open, cleared by Close, on the opening thread
  std::string FOpenError;
  // A call failed or a read came short, so late bytes of that exchange may
  // reach the server's link: the next command has them discarded first.
  std::atomic<bool> FSettleFirst{false};
  // A call to the server failed and no command has gone through since: the
  // server may be stopped or cut off, so reads fail and Available says 0 at
  // once instead of each waiting out a call of its own, and what the failed
  // exchange may still bring is settled by the next command.
  std::atomic<bool> FStalled{false};

  mutable std::mutex FGuard;
  std::condition_variable FWake;
  bool FStopping = false;         // guarded
  bool FBroken = false;           // guarded
  bool FInterrupted = false;      // guarded
  std::vector<TKorFault> FFaults; // guarded
  // The renewal under way, for Close to cancel; null between renewals.
  grpc::ClientContext* FRenewing = nullptr; // guarded
  // Last, as they call back into the above: opened and started by Open,
  // ended, stopped and joined by Close.
  std::unique_ptr<TLeaseHold> FHold;
  std::thread FRenewer;
};

} // namespace korlink::remote
