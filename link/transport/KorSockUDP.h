#pragma once
// UDP transports: commands go out as datagrams of one sequence byte and up to
// 64 command bytes; replies come back to the same socket and are collected by
// a TKorStreamUDP reader on the same operating-system socket, from whichever
// address the instrument answers.
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Starts the reader, which receives the chunk's echo, then sends it all.
  std::size_t WriteNow(std::string_view data) override;
  void Write(std::string_view data) override;
  void Close() override;
  std::string OpenError() const override;

  // The local port the socket sends from, 0 while it has none; for tests and
  // diagnostics.
  int LocalPort() const;
  // The operating-system socket, -1 while there is none; for tests and diagnostics.
  int Handle() const;

protected:
  std::unique_ptr<TKorStream> MakeReader() override;
  // Sends `data` as consecutive datagrams to the destination last set.
  // Entered with FSocketGuard held.
  void SendDatagrams(std::string_view data);

  // Serialises use of the socket object between the thread sending a chunk
  // (Write) and the thread that opens and closes the link; the reader never
  // takes it, as it receives through an object of its own.
  mutable std::mutex FSocketGuard;
  std::unique_ptr<TUdpSocket> FSocket;
  std::string FPortText;
  uint8_t FSequence = 0; // guarded by FSocketGuard
};

// Sends every datagram to the multicast group, so that an instrument
// listening there answers without its address being known.
class TKorSockMCAST : public TKorSockUDP {
public:
  using TKorSockUDP::TKorSockUDP;
  void Write(std::string_view data) override;
};

} // namespace korlink
