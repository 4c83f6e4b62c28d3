#include "client/LeaseSession.h"

#include <utility>

#include "client/RemoteServer.h"

namespace korlink::remote {

TLeaseSession::TLeaseSession(TRemoteServer& server, TSink sink)
    : FSink(std::move(sink)), FContext(server.ContextWithoutDeadline())
{
  server.Stub().async()->Lease(FContext.get(), this);
  // gRPC runs the reactions on its own threads, handed over inside libgrpc
  // where ThreadSanitizer cannot see it; each reaction takes the lock first,
  // so that what is set here is seen to come before it.
  {
    const std::lock_guard published(FGuard);
  }
}

void TLeaseSession::Start(const std::string& link)
{
  v2::LeaseRequest open;
  open.mutable_open()->set_link(link);
  {
    std::unique_lock lock(FGuard);
    FOutgoing.push_back(std::move(open));
    StartNextWrite(lock);
  }
  StartRead(&FRead);
  StartCall();
}

TLeaseSession::~TLeaseSession()
{
  FContext->TryCancel();
  std::unique_lock lock(FGuard);
  FDoneWake.wait(lock, [this] { return FDone; });
}

void TLeaseSession::Send(v2::LinkCommand command)
{
  std::unique_lock lock(FGuard);
  if (FDone)
    return;
  v2::LeaseRequest request;
  *request.mutable_command() = std::move(command);
  FOutgoing.push_back(std::move(request));
  if (!FWritingNow)
    StartNextWrite(lock);
}

void TLeaseSession::StartNextWrite(std::unique_lock<std::mutex>& lock)
{
  FWriting = std::move(FOutgoing.front());
  FOutgoing.pop_front();
  FWritingNow = true;
  lock.unlock();
  StartWrite(&FWriting);
}

void TLeaseSession::OnWriteDone(bool ok)
{
  std::unique_lock lock(FGuard);
  FWritingNow = false;
  // A failed write means the stream is ending; OnDone says why.
  if (ok && !FOutgoing.empty())
    StartNextWrite(lock);
}

void TLeaseSession::OnReadDone(bool ok)
{
  {
    const std::lock_guard published(FGuard);
  }
  if (!ok)
    return;
  FSink.Event(*this, FRead);
  StartRead(&FRead);
}

void TLeaseSession::OnDone(const grpc::Status& status)
{
  {
    const std::lock_guard published(FGuard);
  }
  FSink.Ended(*this, status);
  // Told under the lock: the destructor frees the session once it has it.
  const std::lock_guard lock(FGuard);
  FDone = true;
  FDoneWake.notify_all();
}

} // namespace korlink::remote
