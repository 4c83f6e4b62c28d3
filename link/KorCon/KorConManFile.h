#pragma once
// The connection manager with its probe file: finds the file on a fixed list
// of directories, holds its lines (or built-in default lines when there is no
// file) and opens one link per line that reaches an instrument.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorCon/KorConMan.h"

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
  // lines, and the line. Lets a front end show progress; may be empty.
  using TScanObserver = std::function<void(size_t index, size_t total, const std::string& line)>;

  // Builds the search path from XDG_CONFIG_HOME and HOME and seeds the
  // process-wide pseudo-random generator.
  TKorConManFile();
  ~TKorConManFile() override;

  // Appends a directory to the search path.
  void AddSearchDir(const std::string& dir);
  // Searches the directories for `name` (an existence test only) and sets
  // FFileName, empty when not found. An empty name just empties FFileName.
  void Locate(const std::string& name);
  // Fills FLines from the located file, or the default lines when there is
  // none or it is empty; true when the lines came from a file. An empty name
  // reads the file located earlier again. Throws EKorProbeFile when a located
  // file cannot be read.
  bool Load(const std::string& name);
  // Opens links for the probe lines, stopping once `limit` are open (checked
  // after each line). The number opened, or -1 when links were already open.
  int32_t Scan(int32_t limit);

  std::string FFileName;
  std::vector<std::string> FLines;
  std::string FSearchPath;
  std::string FSeparator = ":";
  std::string FDefault;
  TScanObserver FOnScanLine;
};

// Splits `text` into lines ending at LF, CR or CR LF. A last line without an
// ending counts; empty lines count; bytes are kept as they are.
std::vector<std::string> SplitProbeLines(const std::string& text);

} // namespace korlink
