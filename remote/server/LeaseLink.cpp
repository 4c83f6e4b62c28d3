#include "server/LeaseLink.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "KorCon/KorLinkApi.h"
#include "server/LinkFaults.h"
#include "server/LinkService.h"

namespace korlink::remote {

namespace {

// What one reply message carries at most.
constexpr int32_t ReadPiece = 65536;

} // namespace

TLeaseLink::TLeaseLink(TLinkService& service, int32_t index, TPost post)
    : FService(service), FIndex(index), FPost(std::move(post))
{
}

void TLeaseLink::PostFault(EKorLinkErrno code, const std::string& words)
{
  v2::LeaseEvent event;
  event.mutable_fault()->set_code(code);
  event.mutable_fault()->set_words(words);
  FPost(std::move(event));
}

void TLeaseLink::Write(const v2::LinkCommand& command)
{
  FLastSequence = std::max(FLastSequence, command.sequence());
  const std::string& text = command.text();
  if (FBroken) {
    PostFault(leBroken, "instrument hung up");
  } else if (text.find('\0') != std::string::npos) {
    // The entry points take a command as a C string: a NUL byte would end
    // it early, and the instrument would get less than the client sent.
    PostFault(leIllegal, "a command cannot hold a NUL byte");
  } else {
    if (command.settle_first() &&
        !FService.Quieten(FIndex, std::chrono::steady_clock::now() + FService.SettleTime(FIndex)))
      PostFault(leTimeOut, FService.NotQuietWords(FIndex));
    try {
      LinkCommand(FIndex, text.c_str(), command.layer());
    } catch (const EKorLink& e) {
      if (e.Code() == leBroken)
        FBroken = true;
      PostFault(e.Code(), e.Code() == leBroken ? "instrument hung up" : "the command was not queued");
    } catch (const std::length_error& e) {
      PostFault(leIllegal, e.what());
    }
  }
  v2::LeaseEvent written;
  written.set_written(command.sequence());
  FPost(std::move(written));
}

bool TLeaseLink::Forward()
{
  if (FBroken)
    return false;
  bool any = false;
  for (int32_t waiting; (waiting = LinkAvailable(FIndex)) > 0;) {
    const int32_t size = std::min(waiting, ReadPiece);
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!LinkReceive(FIndex, data.data(), size, 1))
      break;
    v2::LeaseEvent event;
    event.mutable_reply()->set_after(FLastSequence);
    event.mutable_reply()->set_data(std::move(data));
    FPost(std::move(event));
    any = true;
  }
  for (TKorFault& fault : TakeLinkFaults(FIndex)) {
    // A broken link says so at every look: the holder is told once.
    if (fault.Code == leBroken && std::exchange(FBroken, true))
      continue;
    PostFault(fault.Code, fault.Words);
    any = true;
  }
  return any;
}

} // namespace korlink::remote
