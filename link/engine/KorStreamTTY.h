#pragma once
// The serial reader: receives whatever waits at the port, or waits for the
// next byte when nothing does. A fatal port fault closes the port and breaks
// the reader for good; from then on every waiting read fails with leBroken.
#include <memory>

#include "engine/KorStream.h"

namespace korlink {

class TKorSockTTY;

class TKorStreamTTY : public TKorStream {
public:
  // Starts reading at once.
  TKorStreamTTY(TKorLink& link, TKorSockTTY& sock);
  ~TKorStreamTTY() override;

  // Classifies the port's last error after an operation: line errors and
  // receive time-outs pass; anything else closes the port (unless it is
  // already closed) and breaks the reader.
  void CheckError(int code);

protected:
  void Receive() override;

private:
  TKorSockTTY& FSock; // the owning transport
  std::unique_ptr<char[]> FBuffer;
};

} // namespace korlink
