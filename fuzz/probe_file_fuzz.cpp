// Feeds arbitrary bytes to the connection manager as its probe file, then
// scans. Besides the sanitizers' checks it asserts what the manager promises:
// a non-empty file's lines are its lines split at LF, CR and CR LF; a scan
// opens one link per distinct name (letter case ignored), gives -1 while links
// are open, and after CloseAll opens the same names again.
//
// Only lines that open nothing real reach the scan: lines that are not valid,
// and null links that skip the identity exchange ("-"), which open at once.
// Serial ports and the network are never touched; a null link with a real
// identity is left out too, since its handshake waits out its time-outs.
#include "KorCon/KorConMan.h"
#include "KorCon/KorConManFile.h"
#include "KorSpec/KorLinkSpec.h"
#include "platform/AsciiCase.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace korlink;

// At most this many links per input: each one is a thread.
constexpr std::size_t MaxLinks = 8;
constexpr int32_t NoLimit = 1000;

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

// A configuration home of the fuzzer's own, in XDG_CONFIG_HOME and HOME,
// removed at exit.
class TProbeDir {
public:
  TProbeDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "korlink-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr);
    FRoot = pattern;
    std::filesystem::create_directories(FRoot / "korvane");
    ::setenv("XDG_CONFIG_HOME", FRoot.c_str(), 1);
    ::setenv("HOME", FRoot.c_str(), 1);
    ::unsetenv("KORLINK_TRACE");
  }
  ~TProbeDir()
  {
    std::error_code ignored;
    std::filesystem::remove_all(FRoot, ignored);
  }
  TProbeDir(const TProbeDir&) = delete;
  TProbeDir& operator=(const TProbeDir&) = delete;

  void WriteProbe(const uint8_t* data, size_t size) const
  {
    std::ofstream out(FRoot / "korvane" / "korvane.prb", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(static_cast<bool>(out));
  }

private:
  std::filesystem::path FRoot;
};

// Whether a line may be offered to the scan: not valid (the manager passes it
// over), or a null link without the identity exchange, also as the link itself
// reads it back from its name.
bool OpensNothingReal(const std::string& line, bool& opens)
{
  static TKorLinkSpec spec;
  static TKorLinkSpec own;
  spec.Parse(line);
  opens = spec.FValid;
  if (!spec.FValid)
    return true;
  own.Parse(spec.FullText());
  return spec.FKind == lkNIL && spec.FID == "-" && own.FValid && own.FKind == lkNIL && own.FID == "-";
}

std::vector<std::string> Names(const TKorConMan& man)
{
  std::vector<std::string> names;
  for (int32_t i = 0; i < man.Count(); ++i)
    names.push_back(man.GetName(i));
  return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const TProbeDir dir;
  // One manager for every input, as the console keeps one across probes.
  static TKorConManFile man;
  man.CloseAll();
  dir.WriteProbe(data, size);

  const bool fromFile = man.Load("korvane.prb");
  Check(fromFile == (size > 0));
  Check(!man.FLines.empty());
  if (fromFile)
    Check(man.FLines == SplitProbeLines(std::string(reinterpret_cast<const char*>(data), size)));

  std::vector<std::string> kept;
  std::vector<std::string> expected; // the distinct names the scan must open
  for (const std::string& line : man.FLines) {
    bool opens = false;
    if (!OpensNothingReal(line, opens) || (opens && expected.size() == MaxLinks))
      continue;
    kept.push_back(line);
    static TKorLinkSpec spec;
    spec.Parse(line);
    const std::string name = spec.FullText();
    bool known = false;
    for (const std::string& seen : expected)
      known = known || SameTextAscii(seen, name);
    if (opens && !known)
      expected.push_back(name);
  }
  // Empty lines would make the scan load the file again, unfiltered.
  if (kept.empty())
    return 0;
  man.FLines = kept;

  Check(man.Scan(NoLimit) == static_cast<int32_t>(expected.size()));
  const std::vector<std::string> names = Names(man);
  Check(names == expected);
  Check(man.Scan(NoLimit) == (expected.empty() ? 0 : -1));
  man.CloseAll();
  Check(man.Count() == 0);
  Check(man.Scan(NoLimit) == static_cast<int32_t>(expected.size()));
  Check(Names(man) == names);
  Check(man.FLines == kept);
  man.CloseAll();
  return 0;
}
