#include "server/CallerReceive.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KorCon/KorLinkApi.h"
#include "engine/KorError.h"

namespace korlink::remote {

namespace {

using TClock = std::chrono::steady_clock;

// The link gives no wake-up for arriving bytes across the entry points, so
// the wait looks at them often at first (most replies come within a
// millisecond or two) and less often the longer it waits.
constexpr auto FirstLook = std::chrono::microseconds(50);
constexpr auto LongestLook = std::chrono::milliseconds(5);

TClock::time_point SteadyDeadline(const grpc::ServerContextBase& context)
{
  const auto left = context.deadline() - std::chrono::system_clock::now();
  // A call without a deadline gets one so far away that it never comes.
  const auto bound = std::chrono::hours(24 * 365);
  return TClock::now() +
         std::chrono::duration_cast<TClock::duration>(std::clamp<std::chrono::system_clock::duration>(
             left, std::chrono::system_clock::duration::zero(), bound));
}

void TakeWaiting(int32_t index)
{
  if (const int32_t waiting = LinkAvailable(index); waiting > 0) {
    std::string discarded(static_cast<std::size_t>(waiting), '\0');
    (void)LinkReceive(index, discarded.data(), waiting, 1);
  }
}

} // namespace

TCallerReply ReceiveForCaller(const grpc::ServerContextBase& context, int32_t index, int32_t size,
                              int32_t timeoutMs)
{
  const TClock::time_point deadline = SteadyDeadline(context);
  const auto silence = std::chrono::milliseconds(timeoutMs);
  TClock::time_point lastArrival = TClock::now();
  int32_t seen = 0;
  auto look = std::chrono::duration_cast<TClock::duration>(FirstLook);
  for (;;) {
    const int32_t waiting = LinkAvailable(index);
    if (waiting >= size) {
      TCallerReply reply;
      std::string data(static_cast<std::size_t>(size), '\0');
      if (LinkReceive(index, data.data(), size, timeoutMs))
        reply.Data = std::move(data);
      return reply;
    }
    const TClock::time_point now = TClock::now();
    if (waiting != seen) {
      // More of the reply is on its way.
      seen = waiting;
      lastArrival = now;
      look = std::chrono::duration_cast<TClock::duration>(FirstLook);
    }
    if (context.IsCancelled()) {
      TakeWaiting(index);
      return {{grpc::StatusCode::CANCELLED, "the call was cancelled"}, {}, {}};
    }
    if (now >= deadline) {
      TakeWaiting(index);
      return {{grpc::StatusCode::DEADLINE_EXCEEDED, "the caller's deadline passed"}, {}, {}};
    }
    if (now - lastArrival > silence) {
      TakeWaiting(index);
      return {
          grpc::Status::OK, {}, TKorFault{leTimeOut, "no reply within " + std::to_string(timeoutMs) + " ms"}};
    }
    std::this_thread::sleep_for(std::min({look, deadline - now, lastArrival + silence - now + FirstLook}));
    look = std::min<TClock::duration>(look * 2, LongestLook);
  }
}

} // namespace korlink::remote
