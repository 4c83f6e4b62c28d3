#pragma once
// The connection manager with its probe file: finds the file on a fixed list
// of directories, holds its lines (or built-in default lines when there is no
// file) and opens one link per line that reaches an instrument.
//
// A scan that may try every line opens several lines at the same time (at
// most FMaxLinesInFlight), which makes it take about as long as its slowest
// line rather than the sum of all. What it opens, and under which indices, is
// what opening the lines one after another gives: lines that could reach the
// same device, or that name the same link, open one after another in file
// order, and the results are listed in file order. A scan whose limit may stop
// it early opens one line after another, so that no line past the limit is
// touched.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorConMan.h"
#include "KorCon/KorScanReport.h"
#include "KorCon/KorServerLines.h"

namespace korlink {

// A probe file that exists but cannot be read.
class EKorProbeFile : public std::runtime_error {
public:
  EKorProbeFile(const std::string& path, const std::string& reason);
  const std::string& Path() const noexcept { return FPath; }

private:
  std::string FPath;
};

class TKorConManFile : public TKorConMan {
public:
  // Told before each probe line a scan offers: its position, the number of
  // lines, and the line. Lets a front end show progress; may be empty. Lines
  // come in file order, on the scanning thread; in a scan that opens several
  // at once, the line told may already be opening.
  using TScanObserver = std::function<void(size_t index, size_t total, const std::string& line)>;

  // The most lines a scan opens at the same time. Each costs a thread of the
  // scan's own besides the link's, while it opens. 1 opens lines one after
  // another.
  static constexpr size_t DefaultLinesInFlight = 64;

  // Builds the search path from XDG_CONFIG_HOME and HOME and seeds the
  // process-wide pseudo-random generator.
  TKorConManFile();
  ~TKorConManFile() override;

  // Appends a directory to the search path.
  void AddSearchDir(const std::string& dir);
  // Searches the directories for `name` (an existence test only) and sets
  // FFileName, empty when not found. An empty name just empties FFileName. A
  // name with a "/" in it is a path: it is taken as it stands (relative to
  // the working directory unless it begins with "/") and not searched for.
  // A name that is there but cannot be followed (a dangling symbolic link, a
  // loop of them) or whose presence cannot be told (a directory on the way
  // without search permission) counts as found, so that Load reports it
  // instead of falling back to the default lines, which try real ports.
  void Locate(const std::string& name);
  // Fills FLines from the located file, or the default lines when there is
  // none or it is empty; true when the lines came from a file. An empty name
  // reads the file located earlier again. Throws EKorProbeFile when a located
  // file cannot be read.
  bool Load(const std::string& name);
  // Opens links for the probe lines, stopping once `limit` are open (checked
  // after each line). The number opened, or -1 when links were already open.
  // An exception ends the scan; the links listed before it stay open.
  int32_t Scan(int32_t limit);

  std::string FFileName;
  std::vector<std::string> FLines;
  std::string FSearchPath;
  std::string FSeparator = ":";
  std::string FDefault;
  TScanObserver FOnScanLine;
  // Told what became of each line a scan offered, in file order, after
  // FOnScanLine for that line; may be empty.
  TScanReportHook FOnScanReport;
  size_t FMaxLinesInFlight = DefaultLinesInFlight;
  // Asked before each line of a scan that opens one line after another;
  // true ends the scan there, with the links opened so far. May be empty.
  std::function<bool()> FStopRequested;

private:
  int32_t ScanInTurn(const std::vector<TScanLine>& lines, int32_t limit);
  int32_t ScanAtOnce(const std::vector<TScanLine>& lines);
  void Announce(size_t index, size_t total, const std::string& line) const;
  void Tell(const TScanReport& report) const;
};

// Splits `text` into lines ending at LF, CR or CR LF. A last line without an
// ending counts; empty lines count; bytes are kept as they are.
std::vector<std::string> SplitProbeLines(const std::string& text);

} // namespace korlink
