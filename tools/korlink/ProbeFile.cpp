#include "ProbeFile.h"

#include "Commands.h"
#include "KorCon/KorConManFile.h"

namespace korlink::cli {

TProbeFile::TProbeFile(const std::string& name)
{
  if (name.empty())
    throw ECommandFailed(UsageExit, "the probe file name is empty");
  // A manager that never scans: the library's own search and reading, so the
  // lines shown are the lines a scan works through.
  TKorConManFile reader;
  try {
    FFromFile = reader.Load(name);
  } catch (const EKorProbeFile& error) {
    throw ECommandFailed(UsageExit, error.what());
  }
  FPath = reader.FFileName;
  FSearchPath = reader.FSearchPath;
  FLines = reader.FLines;
}

std::string TProbeFile::Source() const
{
  if (FFromFile)
    return FPath;
  if (!FPath.empty())
    return FPath + " (empty: default lines)";
  return "default lines";
}

} // namespace korlink::cli
