#pragma once
// UDP transports: commands go out as datagrams of one sequence byte and up to
// 64 command bytes; replies come back to the same socket and are collected by
// a TKorStreamUDP reader on the same operating-system socket. A link to one
// host takes replies from that host's address and port only; a multicast link
// takes them from any member of the group.
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>

#include "transport/KorSock.h"

namespace korlink {

class TUdpSocket;

class TKorSockUDP : public TKorSockStream {
public:
  // The most command bytes one datagram carries after its sequence byte.
  static constexpr std::size_t DatagramPayload = 64;

  explicit TKorSockUDP(TKorLink& link);
  // Closes the operating-system socket; the link has closed (and so stopped
  // the reader) before it releases the transport.
  ~TKorSockUDP() override;

  bool Open() override;
  void Write(std::string_view data) override;
  std::string Read(int32_t count, int32_t timeoutMs) override;
  void Close() override;

  // The local port the socket sends from, 0 while it has none; for tests and
  // diagnostics.
  int LocalPort() const;
  // The operating-system socket, -1 while there is none; for tests and diagnostics.
  int Handle() const;

protected:
  // The only sender whose datagrams the reader takes: the unicast destination
  // itself, so that no other host or local program can answer in the
  // instrument's name. Nothing when the destination is a multicast group,
  // whose members answer from their own addresses. Entered with FSocketGuard held.
  virtual std::optional<sockaddr_in> ReplyPeer() const;
  // Sends `data` as consecutive datagrams to the destination last set.
  // Entered with FSocketGuard held.
  void SendDatagrams(std::string_view data);

  // Serialises use of the socket object between the link thread (Write) and
  // the thread that opens and closes the link; the reader never takes it, as
  // it receives through an object of its own.
  mutable std::mutex FSocketGuard;
  std::unique_ptr<TUdpSocket> FSocket;
  std::string FPortText;
  uint8_t FSequence = 0; // touched only by Write, in the link thread
};

// Sends every datagram to the multicast group, so that an instrument
// listening there answers without its address being known.
class TKorSockMCAST : public TKorSockUDP {
public:
  using TKorSockUDP::TKorSockUDP;
  void Write(std::string_view data) override;

protected:
  std::optional<sockaddr_in> ReplyPeer() const override { return std::nullopt; }
};

} // namespace korlink
