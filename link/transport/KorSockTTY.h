#pragma once
// Serial transport. Not available yet in this build: its links do not open.
#include "transport/KorSock.h"

namespace korlink {

class TKorSockTTY : public TKorSockStream {
public:
  explicit TKorSockTTY(TKorLink& link) : TKorSockStream(link) {}
  bool Open() override { return false; }
  void Write(std::string_view) override {}
  std::string Read(int32_t, int32_t) override;
  void Close() override {}
};

} // namespace korlink
