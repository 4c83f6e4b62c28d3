#pragma once
// What a scan made of each probe line, as the library reports it: progress
// on a terminal while the scan runs, and afterwards one reason per line that
// was meant to open a link and opened none.
#include <cstddef>
#include <string>
#include <vector>

#include "KorCon/KorScanReport.h"
#include "KorSpec/KorLinkSpec.h"

namespace korlink::cli {

class TScanReporter {
public:
  // `lines` are the probe lines the scan works through; `progress` shows the
  // scan's advance on stderr.
  TScanReporter(const std::vector<std::string>& lines, bool progress);

  // Takes the report on one line; the library calls it on the scanning thread.
  void Take(const TScanReport& report);
  // Clears the progress line, if one is shown.
  void EndProgress();
  // Writes on stderr, one line each, why the lines meant to open a link
  // opened none; blank lines and comments are passed over. `fromFile` tells
  // whether the lines are a file's or the default lines.
  void TellFailures(bool fromFile) const;

private:
  void ShowProgress(const std::string& line);

  TKorLinkSpec FSpec; // scratch: each line is judged in it
  bool FProgress;
  size_t FLinkLines = 0; // lines that describe a link at all
  size_t FDone = 0;      // of them, the lines reported
  size_t FOpened = 0;
  bool FShown = false;
  std::vector<TScanReport> FFailures;
};

} // namespace korlink::cli
