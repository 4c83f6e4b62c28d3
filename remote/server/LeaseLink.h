#pragma once
// What a lease does on its link, apart from the stream that carries it:
// writes each command as the entry points take it, and turns what the link
// received and met into events for the holder, in order.
#include <cstdint>
#include <functional>

#include "LinkProto.h"
#include "engine/KorError.h"

namespace korlink::remote {

class TLinkService;

class TLeaseLink {
public:
  using TPost = std::function<void(v2::LeaseEvent)>;

  TLeaseLink(TLinkService& service, int32_t index, TPost post);

  // Writes `command` to the link, or says why it did not, then says it is
  // written.
  void Write(const v2::LinkCommand& command);
  // Forwards what waits on the link; true when anything did.
  bool Forward();
  // Once the link said leBroken, it is not asked again.
  bool Broken() const { return FBroken; }

private:
  void PostFault(EKorLinkErrno code, const std::string& words);

  TLinkService& FService;
  const int32_t FIndex;
  const TPost FPost;
  uint64_t FLastSequence = 0;
  bool FBroken = false; // the holder was told leBroken
};

} // namespace korlink::remote
