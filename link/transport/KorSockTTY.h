#pragma once
// Serial transport: a link of kind lkTTY or lkUSB on a serial device node.
// Chunks are written straight to the port; a reader thread, started by the
// first read or the first chunk the link sends, collects everything the instrument sends into its reply
// queue through the same port object.
#include <memory>

#include "transport/KorSock.h"

namespace korlink {

class TSerialPort;

class TKorSockTTY : public TKorSockStream {
public:
  explicit TKorSockTTY(TKorLink& link);
  // Stops a reader that is still running before the port goes.
  ~TKorSockTTY() override;

  // Connects to the link's serial device at its speed, 8N1, RTS/CTS for USB lines.
  // A port that does not open or refuses the settings is left closed.
  bool Open() override;
  // Raises leTimeOut, with the reply queue abandoned, when the port takes
  // nothing for the link's silence limit: an instrument that stopped reading
  // must not hold the link thread, and so every caller, for good.
  void Write(std::string_view data) override;
  // What the port takes without waiting, once the reader that receives the
  // echo runs; a failed port counts as taking everything, as Write does not
  // report it either.
  std::size_t WriteNow(std::string_view data) override;
  // Stops and frees the reader and closes the port, unless a fatal fault had
  // already made the reader close it.
  void Close() override;
  std::string OpenError() const override { return FOpenError; }
  // Only the reader receives from the port, which the facility guards for
  // one receiver.
  bool ReceiveNow() override { return false; }
  // The link's latency allowance, on top of every silence limit.
  int32_t SilenceAllowanceMs() const override;

  // The port, shared with the reader thread (the facility guards its
  // descriptor for one sender and one receiver).
  TSerialPort& Serial() { return *FSerial; }

protected:
  std::unique_ptr<TKorStream> MakeReader() override;

private:
  std::unique_ptr<TSerialPort> FSerial;
  std::string FOpenError;
};

} // namespace korlink
