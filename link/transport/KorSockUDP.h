#pragma once
// UDP transports. Not available yet in this build: their links do not open.
#include "transport/KorSock.h"

namespace korlink {

class TKorSockUDP : public TKorSockStream {
public:
  explicit TKorSockUDP(TKorLink& link) : TKorSockStream(link) {}
  bool Open() override { return false; }
  void Write(std::string_view) override {}
  std::string Read(int32_t, int32_t) override;
  void Close() override {}
};

class TKorSockMCAST : public TKorSockUDP {
public:
  using TKorSockUDP::TKorSockUDP;
};

} // namespace korlink
