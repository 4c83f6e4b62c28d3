#include "client/KorSockRemote.h"

#include <chrono>
#include <utility>

#include "client/LeaseHold.h"
#include "client/RemoteServer.h"
#include "client/RemoteStatus.h"
#include "engine/KorLink.h"

namespace korlink::remote {

namespace {

// Listing, leasing and releasing: calls that wait for no instrument.
constexpr int32_t ControlCallMs = 2000;
// Taking a lease: the server first waits for what the link's last user left
// to be over, at most eight of the link's time-outs.
constexpr int32_t AcquireCallMs = 10000;

} // namespace

TKorSockRemote::TKorSockRemote(TKorLink& link)
    : TKorSock(link), FServerAddress(link.FSpec->FRemoteServer), FLinkName(link.FSpec->FRemoteName)
{
}

TKorSockRemote::~TKorSockRemote()
{
  FHold.reset();
  StopRenewing();
}

bool TKorSockRemote::Open()
{
  FOpenError.clear();
  try {
    FServer = TRemoteServer::Of(FServerAddress);
  } catch (const std::exception& e) {
    FOpenError = e.what();
    return false;
  }
  v1::AcquireRequest request;
  request.set_link(FLinkName);
  request.set_lease_ms(LeaseMs);
  v1::Lease lease;
  const auto context = FServer->Context(AcquireCallMs);
  const grpc::Status status = FServer->Stub().Acquire(context.get(), request, &lease);
  if (!status.ok()) {
    FOpenError = StatusWords(status, FServerAddress);
    FServer.reset();
    return false;
  }
  FLease = lease.id();
  // The server's link knows its instrument's pace; callers asking for the
  // default time-out get that one.
  if (lease.link().timeout_ms() > 0)
    FLink.FTimeout = lease.link().timeout_ms();
  {
    const std::lock_guard lock(FGuard);
    FStopping = false;
    FBroken = false;
  }
  // The server settled the link before it gave the lease.
  FSettleFirst = false;
  FStalled = false;
  FHold =
      std::make_unique<TLeaseHold>(*FServer, FLease, [this](const grpc::Status& ended) { LostHold(ended); });
  FRenewer = std::thread([this] { RenewWhileOpen(); });
  return true;
}

void TKorSockRemote::LostHold(const grpc::Status& status)
{
  const std::lock_guard lock(FGuard);
  FBroken = true;
  FFaults.push_back({leBroken, StatusWords(status, FServerAddress)}); // the lease is gone
}

void TKorSockRemote::RenewWhileOpen()
{
  std::unique_lock lock(FGuard);
  while (!FStopping) {
    FWake.wait_for(lock, std::chrono::milliseconds(LeaseMs / 3), [this] { return FStopping; });
    if (FStopping)
      return;
    const auto context = FServer->Context(ControlCallMs);
    FRenewing = context.get();
    lock.unlock();
    v1::LeaseRequest request;
    request.set_lease(FLease);
    v1::Lease lease;
    const grpc::Status status = FServer->Stub().Renew(context.get(), request, &lease);
    lock.lock();
    FRenewing = nullptr;
    if (FStopping)
      return;
    // A server that does not answer in time may still keep the lease; one
    // that says no, or is gone, has dropped it.
    if (!status.ok() && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      FBroken = true;
      FFaults.push_back({leBroken, StatusWords(status, FServerAddress)}); // the lease is gone
      return;
    }
  }
}

void TKorSockRemote::StopRenewing()
{
  {
    const std::lock_guard lock(FGuard);
    FStopping = true;
    // A stopped server would keep the closing thread waiting for its answer.
    if (FRenewing != nullptr)
      FRenewing->TryCancel();
  }
  FWake.notify_all();
  if (FRenewer.joinable())
    FRenewer.join();
}

void TKorSockRemote::Close()
{
  StopRenewing();
  if (!FServer)
    return;
  v1::LeaseRequest request;
  request.set_lease(FLease);
  v1::ReleaseReply reply;
  // Ending the Hold call below ends the lease as well; releasing first only
  // frees the link at once, so a server that failed a call just now, or does
  // not answer within the allowance, is not waited for.
  if (!FStalled) {
    const auto context = FServer->Context(CallAllowanceMs);
    (void)FServer->Stub().Release(context.get(), request, &reply);
  }
  FHold.reset();
  FLease.clear();
  FServer.reset();
}

void TKorSockRemote::Fail(EKorLinkErrno code)
{
  if (code == leBroken) {
    const std::lock_guard lock(FGuard);
    FBroken = true;
  }
  throw EKorLink(code);
}

void TKorSockRemote::NoteFault(const grpc::Status& status)
{
  const std::lock_guard lock(FGuard);
  FFaults.push_back({StatusCode(status), StatusWords(status, FServerAddress)});
}

void TKorSockRemote::NoteServerFault(const std::string& words)
{
  if (words.empty())
    return;
  // The reply carries no code: relayed as words alone (leOK).
  const std::lock_guard lock(FGuard);
  FFaults.push_back({leOK, words});
}

void TKorSockRemote::Write(std::string_view data)
{
  // Reported through the echo, as a line reports a failed write.
  if (Broken() || !FServer) {
    FLink.Echo().Fail(leBroken);
    return;
  }
  v1::CommandRequest request;
  request.set_lease(FLease);
  request.set_command(std::string(data));
  request.set_layer(0);
  const bool settling = FSettleFirst.load();
  request.set_settle_first(settling);
  v1::CommandReply reply;
  // Settling waits for the line to be quiet for the link's time-out first.
  const auto context = FServer->Context(int64_t{FLink.FTimeout} * (settling ? 3 : 1) + CallAllowanceMs);
  const grpc::Status status = FServer->Stub().Command(context.get(), request, &reply);
  if (!status.ok()) {
    FSettleFirst = true;
    FStalled = true;
    NoteFault(status);
    FLink.Echo().Fail(StatusCode(status));
    return;
  }
  FSettleFirst = false;
  FStalled = false;
  NoteServerFault(reply.fault());
  // The server took the chunk once its echo matched. A command-pipe chunk's
  // echo has one byte more, which the link discards.
  std::string echo(data);
  if (!echo.empty() && echo.back() == '|')
    echo += '\0';
  FLink.Echo().Receive(echo, [](std::string_view) {});
}

int32_t TKorSockRemote::Available()
{
  if (Broken() || !FServer || FStalled)
    return 0;
  v1::LeaseRequest request;
  request.set_lease(FLease);
  v1::AvailableReply reply;
  // The server answers from what its link holds, without waiting for it.
  const auto context = FServer->Context(CallAllowanceMs);
  const grpc::Status status = FServer->Stub().Available(context.get(), request, &reply);
  if (!status.ok()) {
    FSettleFirst = true;
    FStalled = true;
    if (StatusCode(status) == leBroken) {
      const std::lock_guard lock(FGuard);
      FBroken = true;
    }
    NoteFault(status);
    return 0;
  }
  NoteServerFault(reply.fault());
  return reply.count();
}

std::string TKorSockRemote::Read(int32_t count, int32_t timeoutMs)
{
  {
    const std::lock_guard lock(FGuard);
    if (FInterrupted)
      throw EKorLink(leAbort);
  }
  if (Broken() || !FServer)
    Fail(leBroken);
  if (count <= 0)
    return {};
  if (FStalled)
    Fail(leTimeOut);
  v1::ReceiveRequest request;
  request.set_lease(FLease);
  request.set_size(count);
  request.set_timeout_ms(timeoutMs);
  v1::ReceiveReply reply;
  const auto context = FServer->Context(int64_t{timeoutMs} + CallAllowanceMs);
  const grpc::Status status = FServer->Stub().Receive(context.get(), request, &reply);
  if (!status.ok()) {
    FSettleFirst = true;
    FStalled = true;
    NoteFault(status);
    Fail(StatusCode(status));
  }
  NoteServerFault(reply.fault());
  if (reply.data().size() != static_cast<std::size_t>(count)) {
    // The reply may still come, after this read gave up on it.
    FSettleFirst = true;
    Fail(leTimeOut);
  }
  return reply.data();
}

void TKorSockRemote::Flush()
{
  // Nothing waits here: the server's link abandons its own input, and a
  // command after a failed call has the server settle its line first.
}

void TKorSockRemote::Interrupt()
{
  const std::lock_guard lock(FGuard);
  FInterrupted = true;
}

bool TKorSockRemote::Broken() const
{
  const std::lock_guard lock(FGuard);
  return FBroken;
}

std::string TKorSockRemote::OpenError() const
{
  return FOpenError;
}

std::vector<TKorFault> TKorSockRemote::TakeFaults()
{
  const std::lock_guard lock(FGuard);
  return std::exchange(FFaults, {});
}

} // namespace korlink::remote
