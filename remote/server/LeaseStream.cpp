#include "server/LeaseStream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "KorCon/KorLinkApi.h"
#include "engine/KorError.h"
#include "server/LinkFaults.h"
#include "server/LinkService.h"

namespace korlink::remote {

namespace {

using TClock = std::chrono::steady_clock;

// The link gives no wake-up for arriving bytes across the entry points, so
// the stream's thread looks often while an exchange goes on (most replies
// come within a millisecond or two) and seldom while the link is idle: a
// byte nobody asked for may then wait a quarter of a second.
constexpr auto FirstLook = std::chrono::microseconds(50);
constexpr auto LongestLook = std::chrono::milliseconds(5);
constexpr auto IdleLook = std::chrono::milliseconds(250);
// What one reply message carries at most.
constexpr int32_t ReadPiece = 65536;
// How long the end of a stream waits for its last events to be written.
constexpr auto LastWrites = std::chrono::seconds(2);

} // namespace

TLeaseStream::TLeaseStream(TLinkService& service, TCaller caller, std::unique_ptr<TCallQuota::TSlot> slot)
    : FService(service), FCaller(std::move(caller)), FSlot(std::move(slot))
{
  StartRead(&FRead);
}

TLeaseStream::~TLeaseStream() = default;

void TLeaseStream::End(const grpc::Status& status)
{
  Stop(status);
}

void TLeaseStream::OnReadDone(bool ok)
{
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
  // The worker's last act is the Finish that may bring gRPC here at once, on
  // its own thread; it touches nothing of the stream after that.
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
  FService.Forget(this);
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

void TLeaseStream::PostFault(EKorLinkErrno code, const std::string& words)
{
  v2::LeaseEvent event;
  event.mutable_fault()->set_code(code);
  event.mutable_fault()->set_words(words);
  Post(std::move(event));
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
  for (;;) {
    std::deque<v2::LinkCommand> commands;
    bool resume = false;
    {
      std::unique_lock lock(FGuard);
      const bool busy = !FBroken && TClock::now() - lastActivity < busyFor;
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
    for (const v2::LinkCommand& command : commands) {
      Write(index, command);
      v2::LeaseEvent written;
      written.set_written(command.sequence());
      Post(std::move(written));
    }
    if (!FBroken)
      active = Forward(index) || active;
    if (active) {
      lastActivity = TClock::now();
      look = FirstLook;
    } else {
      look = std::min<TClock::duration>(look * 2, LongestLook);
    }
  }
}

void TLeaseStream::Write(int32_t index, const v2::LinkCommand& command)
{
  FLastSequence = command.sequence();
  if (FBroken) {
    PostFault(leBroken, "instrument hung up");
    return;
  }
  const std::string& text = command.text();
  // The entry points take a command as a C string: a NUL byte would end it
  // early, and the instrument would get less than the client sent.
  if (text.find('\0') != std::string::npos) {
    PostFault(leIllegal, "a command cannot hold a NUL byte");
    return;
  }
  if (command.settle_first() && !FService.Quieten(index, TClock::now() + FService.SettleTime(index)))
    PostFault(leTimeOut, FService.NotQuietWords(index));
  try {
    LinkCommand(index, text.c_str(), command.layer());
  } catch (const EKorLink& e) {
    if (e.Code() == leBroken)
      FBroken = true;
    PostFault(e.Code(), e.Code() == leBroken ? "instrument hung up" : "the command was not queued");
  } catch (const std::length_error& e) {
    PostFault(leIllegal, e.what());
  }
}

bool TLeaseStream::Forward(int32_t index)
{
  bool any = false;
  for (int32_t waiting; (waiting = LinkAvailable(index)) > 0;) {
    const int32_t size = std::min(waiting, ReadPiece);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!LinkReceive(index, data.data(), size, 1))
      break;
    v2::LeaseEvent event;
    event.mutable_reply()->set_after(FLastSequence);
    event.mutable_reply()->set_data(std::move(data));
    Post(std::move(event));
    any = true;
  }
  for (TKorFault& fault : TakeLinkFaults(index)) {
    // A broken link says so at every look: the client is told once.
    if (fault.Code == leBroken && std::exchange(FBroken, true))
      continue;
    PostFault(fault.Code, fault.Words);
    any = true;
  }
  return any;
}

} // namespace korlink::remote
