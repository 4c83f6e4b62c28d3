#pragma once
// korvane-sim on a pseudo-terminal: the host opens the slave side as if it
// were a serial port, and every byte it writes is fed to the instrument, whose
// echoes and replies go back the same way.
#include "SimCommon.h"

namespace korvanesim {

// Adds --pty and --link PATH.
void AddPtyMode(TSimModes& modes);

} // namespace korvanesim
