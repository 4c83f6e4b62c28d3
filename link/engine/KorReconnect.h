#pragma once
// How a serial or USB link whose port went away gets its instrument back:
// wait for the same port to return (TPortWatch), open it again with the whole
// open handshake, and accept it only as the very instrument that was lost
// (ReturnedAsAnother). A port that is back but where no instrument answers
// yet is tried a few more times at growing intervals, then only again after
// the next change to the port, so that a broken link that waits costs no
// wake-ups of its own.
#include <functional>
#include <string>

#include "engine/KorReturnCheck.h"
#include "platform/PortWatch.h"

namespace korlink {

class TKorReconnect {
public:
  // Opens the port at `path` with the whole open handshake, the probe line's
  // identity pattern included. True with `reached` filled in; false with
  // the reason in `why`.
  using TReopen =
      std::function<bool(const std::string& path, TKorKnownInstrument& reached, std::string& why)>;

  // Tries after a reopen that found no instrument, before waiting for the
  // port to change: 250, 500 and 1000 ms apart.
  static constexpr int RetryCount = 3;
  static constexpr int FirstRetryMs = 250;

  TKorReconnect(TPortTarget target, TKorKnownInstrument lost, TReopen reopen);

  enum class TOutcome { Reconnected, Another, Stopped, Failed };
  // Runs until the instrument is back (Reconnected), another instrument
  // answered at the port (Another: the link stays broken), `wakeFd` became
  // readable (Stopped) or the port cannot be watched (Failed). `words` tell
  // what happened, for the link's fault list.
  TOutcome Run(int wakeFd, std::string& words);

private:
  TPortWatch FWatch;
  TKorKnownInstrument FLost;
  TReopen FReopen;
};

} // namespace korlink
