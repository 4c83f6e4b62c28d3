#include "server/LeaseStream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "server/LeaseLink.h"
#include "server/LinkService.h"

namespace korlink::remote {

namespace {

using TClock = std::chrono::steady_clock;

// The link gives no wake-up for arriving bytes across the entry points, so
// the stream's thread looks often while an exchange goes on (most replies
// come within a millisecond or two) and seldom while the link is idle: a
// byte nobody asked for, or a fault the idle link met, may then wait a
// second. A command wakes the thread at once.
constexpr auto FirstLook = std::chrono::microseconds(50);
constexpr auto LongestLook = std::chrono::milliseconds(5);
constexpr auto IdleLook = std::chrono::seconds(1);
// How long the end of a stream waits for its last events to be written.
constexpr auto LastWrites = std::chrono::seconds(2);

} // namespace

TLeaseStream::TLeaseStream(TLinkService& service, TCaller caller, std::unique_ptr<TCallQuota::TSlot> slot)
    : FService(service), FCaller(std::move(caller)), FSlot(std::move(slot))
{
  // gRPC runs the reactions on other threads, handed over inside libgrpc
  // where ThreadSanitizer cannot see it; each reaction takes the lock first,
  // so that what is set here is seen to come before it.
  {
    const std::lock_guard published(FGuard);
  }
  StartRead(&FRead);
}

TLeaseStream::~TLeaseStream() = default;

void TLeaseStream::End(const grpc::Status& status)
{
  Stop(status);
}

void TLeaseStream::OnReadDone(bool ok)
{
  {
    const std::lock_guard published(FGuard);
  }
  // The client closed its side (or went, which OnCancel tells): the lease ends.
  if (!ok) {
    Stop(grpc::Status::OK);
    return;
  }
  if (FOpening) {
    FOpening = false;
    if (!FRead.has_open()) {
      Stop({grpc::StatusCode::INVALID_ARGUMENT, "the first message of a lease names its link"});
      return;
    }
    {
      const std::lock_guard lock(FGuard);
      if (FEnd)
        return;
      FWorker = std::thread([this, link = FRead.open().link()] { Work(link); });
    }
    StartRead(&FRead);
    return;
  }
  if (!FRead.has_command()) {
    Stop({grpc::StatusCode::INVALID_ARGUMENT, "a lease takes only commands after its first message"});
    return;
  }
  {
    const std::lock_guard lock(FGuard);
    FCommandBytes += FRead.command().text().size();
    FCommands.push_back(std::move(*FRead.mutable_command()));
    FWake.notify_all();
    // The stream's thread asks for the next message once it has room.
    if (FCommandBytes >= IncomingLimit) {
      FReadPaused = true;
      return;
    }
  }
  StartRead(&FRead);
}

void TLeaseStream::StartNextWrite(std::unique_lock<std::mutex>& lock)
{
  FWriting = std::move(FEvents.front());
  FEvents.pop_front();
  FEventBytes -= std::min(FEventBytes, FWriting.ByteSizeLong());
  FWritingNow = true;
  lock.unlock();
  StartWrite(&FWriting);
}

void TLeaseStream::OnWriteDone(bool ok)
{
  std::unique_lock lock(FGuard);
  FWritingNow = false;
  if (!ok) {
    // The client is gone: nothing more reaches it.
    FEvents.clear();
    FEventBytes = 0;
    if (!FEnd)
      FEnd = grpc::Status(grpc::StatusCode::CANCELLED, "the client went away");
  } else if (!FEvents.empty() && !FFinished) {
    StartNextWrite(lock);
    return;
  }
  FWake.notify_all();
}

void TLeaseStream::OnCancel()
{
  Stop({grpc::StatusCode::CANCELLED, "the client went away"});
}

void TLeaseStream::OnDone()
{
  std::thread worker;
  {
    const std::lock_guard lock(FGuard);
    worker = std::move(FWorker);
  }
  // The worker's last act is the Finish that may bring gRPC here at once,
  // on the worker itself: the service joins it later then.
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
    worker.join();
  FService.Forget(this, std::move(worker));
}

void TLeaseStream::Stop(const grpc::Status& status)
{
  bool working = false;
  {
    const std::lock_guard lock(FGuard);
    if (!FEnd)
      FEnd = status;
    working = FWorker.joinable();
    FWake.notify_all();
  }
  // Without a thread of its own the stream has written nothing: it ends here.
  if (!working)
    FinishWhenWritten();
}

void TLeaseStream::FinishWhenWritten()
{
  grpc::Status status;
  {
    std::unique_lock lock(FGuard);
    FWake.wait_for(lock, LastWrites, [this] { return !FWritingNow && FEvents.empty(); });
    if (FFinished)
      return;
    FFinished = true;
    status = FEnd.value_or(grpc::Status::OK);
  }
  Finish(status);
}

void TLeaseStream::Post(v2::LeaseEvent event)
{
  std::unique_lock lock(FGuard);
  if (FEnd)
    return;
  FEventBytes += event.ByteSizeLong();
  if (FEventBytes > OutgoingLimit) {
    FEvents.clear();
    FEventBytes = 0;
    FEnd = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "dropped: the stream was not read fast enough");
    ServerLog("dropped the lease of " + FCaller.Shown() + ": it stopped reading");
    FWake.notify_all();
    return;
  }
  FEvents.push_back(std::move(event));
  if (!FWritingNow)
    StartNextWrite(lock);
}

void TLeaseStream::Work(const std::string& link)
{
  const int32_t index = FService.IndexOf(link);
  if (index < 0) {
    Stop({grpc::StatusCode::NOT_FOUND, "no link named " + Printable(link)});
  } else {
    std::string lease;
    if (grpc::Status begun = FService.BeginLease(index, FCaller, lease); !begun.ok()) {
      Stop(begun);
    } else {
      v2::LeaseEvent opened;
      *opened.mutable_opened()->mutable_link() = FService.Info(index);
      Post(std::move(opened));
      Serve(index);
      FService.EndLease(index, lease);
    }
  }
  FinishWhenWritten();
}

void TLeaseStream::Serve(int32_t index)
{
  const auto busyFor = std::chrono::milliseconds(2 * FService.TimeoutOf(index) + 100);
  TClock::time_point lastActivity = TClock::now();
  TClock::duration look = FirstLook;
  TLeaseLink link(FService, index, [this](v2::LeaseEvent event) { Post(std::move(event)); });
  for (;;) {
    std::deque<v2::LinkCommand> commands;
    bool resume = false;
    {
      std::unique_lock lock(FGuard);
      const bool busy = !link.Broken() && TClock::now() - lastActivity < busyFor;
      FWake.wait_for(lock, busy ? look : IdleLook, [this] { return FEnd || !FCommands.empty(); });
      if (FEnd)
        return;
      commands.swap(FCommands);
      FCommandBytes = 0;
      resume = std::exchange(FReadPaused, false);
    }
    if (resume)
      StartRead(&FRead);
    bool active = !commands.empty();
    for (const v2::LinkCommand& command : commands)
      link.Write(command);
    active = link.Forward() || active;
    if (active) {
      lastActivity = TClock::now();
      look = FirstLook;
    } else {
      look = std::min<TClock::duration>(look * 2, LongestLook);
    }
  }
}

} // namespace korlink::remote
