#pragma once
// The probe file as the library finds and reads it, read without opening
// anything: for messages that name it, and for commands that show its lines.
#include <string>
#include <vector>

namespace korlink::cli {

class TProbeFile {
public:
  // Finds `name` on the library's search path (never the working directory)
  // and reads it, or takes the default lines when it is not found. Throws
  // ECommandFailed(UsageExit) for an empty name or a file that cannot be read.
  explicit TProbeFile(const std::string& name);

  // The file read; "" when none was found.
  const std::string& Path() const { return FPath; }
  // The directories searched, joined by ":".
  const std::string& SearchPath() const { return FSearchPath; }
  // Its lines, or the default lines.
  const std::vector<std::string>& Lines() const { return FLines; }
  // The lines are the file's, not the default lines.
  bool FromFile() const { return FFromFile; }
  // Where the lines came from, for messages: the path, or "default lines".
  std::string Source() const;

private:
  std::string FPath, FSearchPath;
  std::vector<std::string> FLines;
  bool FFromFile = false;
};

} // namespace korlink::cli
