// The connection manager and its probe file: where the file is searched for,
// how its lines are read, the default lines, and how a scan turns lines into
// links. Only simulated ("NIL") links are opened; the default lines name USB
// ports that do not exist here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkMakers.h"
#include "engine/KorLink.h"
#include "platform/AsciiCase.h"
#include "support/ProbeHome.h"

using namespace korlink;
using korlink::test::TProbeHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What FLines holds when no probe file is located or the located one has zero bytes. Several tests
// compare with it exactly, so the order and spelling of the entries matter.
const std::vector<std::string> DefaultLines{"USB:/dev/ttyUSB0", "USB:/dev/ttyUSB1", "USB:/dev/ttyUSB2"};

// Two simulated instruments with different names, and the first again.
const std::string NilA = "NIL:";
const std::string NilB = "NIL: QM001004";
// The names links report once open, with blanks dropped and absent fields filled in: "NIL:" alone
// becomes "NIL:QM001003:SIMULATE:TALVENOR". Comparing with these rather than with NilA and NilB
// checks that completion too.
const std::string NameA = "NIL:QM001003:SIMULATE:TALVENOR";
const std::string NameB = "NIL:QM001004:SIMULATE:TALVENOR";

std::vector<std::string> Names(const TKorConMan& man)
{
  std::vector<std::string> names;
  for (int32_t i = 0; i < man.Count(); ++i)
    names.push_back(man.GetName(i));
  return names;
}

// Gives the message of the EKorProbeFile that Load throws, or an empty string if it throws
// nothing. The bool from Load is dropped, so an empty result does not tell a loaded file from
// default lines. Other exception types pass through and fail the test.
std::string ErrorOf(TKorConManFile& man, const std::string& name)
{
  try {
    man.Load(name);
  } catch (const EKorProbeFile& e) {
    return e.what();
  }
  return {};
}

class ConManTest : public ::testing::Test {
protected:
  TProbeHome FHome;
};

// ---------------------------------------------------------------- search path

struct SearchCase {
  // nullopt leaves the variable unset, while "" sets it to an empty value; the table holds rows
  // for both because they must give the same path.
  std::optional<std::string> Xdg, Home;
  std::string Path;
};

TEST_F(ConManTest, SearchPathFollowsEnvironment)
{
  // A non-empty XDG_CONFIG_HOME replaces only the first entry: "/cfg" and "/cfg/" both give
  // "/cfg/korvane". With no HOME either, the first entry becomes the relative ".config/korvane",
  // but the second keeps its leading slash, "/.korvane/config", because HOME is simply put in
  // front of it.
  const std::vector<SearchCase> cases{
      {std::nullopt, "/home/u", "/home/u/.config/korvane:/home/u/.korvane/config:/etc/korvane"},
      {"", "/home/u", "/home/u/.config/korvane:/home/u/.korvane/config:/etc/korvane"},
      {"/cfg", "/home/u", "/cfg/korvane:/home/u/.korvane/config:/etc/korvane"},
      {"/cfg/", "/home/u", "/cfg/korvane:/home/u/.korvane/config:/etc/korvane"},
      // HOME is used unchanged for the second directory, slash or not.
      {std::nullopt, "/home/u/", "/home/u/.config/korvane:/home/u//.korvane/config:/etc/korvane"},
      {std::nullopt, std::nullopt, ".config/korvane:/.korvane/config:/etc/korvane"},
      {"", "", ".config/korvane:/.korvane/config:/etc/korvane"},
  };
  for (const auto& c : cases) {
    // Both variables must be set before the manager is made: the path is checked straight after
    // construction, with no Load between.
    FHome.SetXdg(c.Xdg);
    FHome.SetHome(c.Home);
    TKorConManFile man;
    EXPECT_EQ(man.FSearchPath, c.Path)
        << "XDG_CONFIG_HOME=" << c.Xdg.value_or("(unset)") << " HOME=" << c.Home.value_or("(unset)");
    EXPECT_TRUE(man.FFileName.empty());
    EXPECT_TRUE(man.FLines.empty());
    EXPECT_EQ(man.Count(), 0);
  }
}

TEST_F(ConManTest, AddSearchDirAppendsWithSeparator)
{
  TKorConManFile man;
  // Drops the entries the constructor put in, so that the first AddSearchDir meets an empty path
  // and must add no leading ":".
  man.FSearchPath.clear();
  man.AddSearchDir("/a");
  EXPECT_EQ(man.FSearchPath, "/a");
  man.AddSearchDir("/b/");
  EXPECT_EQ(man.FSearchPath, "/a:/b/");
}

TEST_F(ConManTest, LocateTriesDirectoriesLeftToRightAndTakesPathsAsTheyStand)
{
  // both.prb lies in two searched directories, and the copy under XdgDir must win because that
  // directory comes earlier in the path. home.prb lies only in the later one, so finding it shows
  // the search goes on after a miss.
  const std::string first = TProbeHome::Write(FHome.XdgDir() + "/both.prb", "NIL:\n");
  TProbeHome::Write(FHome.HomeDir() + "/both.prb", "NIL:\n");
  const std::string second = TProbeHome::Write(FHome.HomeDir() + "/home.prb", "NIL:\n");
  const std::string nested = TProbeHome::Write(FHome.HomeDir() + "/sub/my.prb", "NIL:\n");

  TKorConManFile man;
  struct Case {
    std::string Name, Found;
  };
  // The file sub/my.prb does exist under HomeDir, and "/home.prb" would match if it were joined to
  // that directory, so their empty results prove that a slash switches the search off.
  const std::vector<Case> cases{
      {"both.prb", first},
      {"home.prb", second},
      // A name with a "/" is a path, used as it stands and never searched for.
      {nested, nested},
      {"sub/my.prb", ""},
      {"/home.prb", ""},
      {FHome.HomeDir() + "/absent/my.prb", ""},
      {"absent.prb", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A leftover name shows that a failed Locate clears FFileName instead of leaving the previous
    // result there.
    man.FFileName = "stale";
    man.Locate(c.Name);
    EXPECT_EQ(man.FFileName, c.Found) << "name " << c.Name;
  }
}

TEST_F(ConManTest, LocateSkipsEmptyEntriesAndAddsSlashOnlyWhenMissing)
{
  const std::string dir = FHome.Root().string() + "/extra/";
  TProbeHome::Write(dir + "x.prb", "NIL:\n");
  TKorConManFile man;
  // The path has an empty entry at each end, and the directory between them already ends in a
  // slash. The expected name therefore has one slash before "x.prb", not two.
  man.FSearchPath = ":" + dir + ":";
  man.Locate("x.prb");
  EXPECT_EQ(man.FFileName, dir + "x.prb");
}

TEST_F(ConManTest, WorkingDirectoryIsNeverSearched)
{
  const std::string cwd = FHome.Root().string() + "/cwd";
  TProbeHome::Write(cwd + "/korvane.prb", "NIL:\n");
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is saved first and put back
  // before the results are checked.
  std::filesystem::current_path(cwd);
  TKorConManFile man;
  const bool loaded = man.Load("korvane.prb");
  std::filesystem::current_path(old);
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(man.FFileName.empty());
  // Had the file in the working directory been read, the only line would be "NIL:".
  EXPECT_EQ(man.FLines, DefaultLines);
}

// ----------------------------------------------------------------- reading

TEST_F(ConManTest, LoadSplitsLinesAndKeepsBytes)
{
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  };
  // LF, CR LF and a lone CR each end one line. In "a\n\n\r\n\rb" the first LF ends "a", then LF,
  // CR LF and CR each end an empty line, and "b" is left without an ending: five lines. The last
  // row gives its length, 6, because the string constructor would otherwise stop at the NUL byte.
  const std::vector<Case> cases{
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\nb", {"a", "b"}},                     // last line without an ending
      {"a\n\n\r\n\rb", {"a", "", "", "", "b"}}, // empty lines of every ending
      {"a\n\r", {"a", ""}},                     // LF then a lone CR: two endings
      {"\n", {""}},
      {" NIL: \t\n", {" NIL: \t"}}, // blanks kept
      {std::string("x\0y\xff\x01\n", 6), {std::string("x\0y\xff\x01", 5)}},
  };
  // One manager serves every row, so a Load that added to the earlier lines instead of replacing
  // them would fail from the second row on.
  TKorConManFile man;
  for (const auto& c : cases) {
    TProbeHome::Write(FHome.XdgDir() + "/p.prb", c.Text);
    EXPECT_TRUE(man.Load("p.prb"));
    EXPECT_EQ(man.FLines, c.Lines) << "text " << ::testing::PrintToString(c.Text);
    EXPECT_EQ(man.FFileName, FHome.XdgDir() + "/p.prb");
  }
}

TEST_F(ConManTest, DefaultLinesWhenNoFileOrZeroBytes)
{
  TKorConManFile man;
  // A name longer than the system allows names no file either.
  for (const std::string& absent : {std::string("korvane.prb"), std::string(4096, 'k') + ".prb"}) {
    // These misses must be checked before korvane.prb is written below, since the first name would
    // then be found.
    EXPECT_FALSE(man.Load(absent));
    EXPECT_EQ(man.FLines, DefaultLines);
    EXPECT_TRUE(man.FFileName.empty());
  }

  const std::string empty = TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "");
  EXPECT_FALSE(man.Load("korvane.prb"));
  EXPECT_EQ(man.FLines, DefaultLines);
  EXPECT_EQ(man.FFileName, empty); // the file was found; only its lines were missing
}

TEST_F(ConManTest, CommentsOnlyFileIsUsedAndOpensNothing)
{
  const std::vector<std::string> lines{"# nothing here", "", "   ", "\t# indented comment"};
  TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "# nothing here\n\n   \n\t# indented comment\n");
  TKorConManFile man;
  // Load reports true as soon as the file has lines, even if none can open a link. Only a file of
  // zero bytes gives way to the default lines, so a user can switch off all probing with a
  // comment.
  EXPECT_TRUE(man.Load("korvane.prb"));
  EXPECT_EQ(man.FLines, lines);
  EXPECT_EQ(man.Scan(100), 0);
  EXPECT_EQ(man.FLines, lines);
}

TEST_F(ConManTest, EmptyNameRereadsTheLocatedFile)
{
  const std::string path = TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "one\n");
  TKorConManFile man;
  EXPECT_TRUE(man.Load("korvane.prb"));
  // The new text differs in content and in number of lines, so lines kept from the first Load
  // cannot pass for a fresh read.
  TProbeHome::Write(path, "two\nthree");
  EXPECT_TRUE(man.Load(""));
  EXPECT_THAT(man.FLines, ElementsAre("two", "three"));
  EXPECT_EQ(man.FFileName, path);

  // Without an earlier file, an empty name gives the default lines.
  TKorConManFile fresh;
  EXPECT_FALSE(fresh.Load(""));
  EXPECT_EQ(fresh.FLines, DefaultLines);
}

TEST_F(ConManTest, UnreadableProbeFileIsAClearError)
{
  const std::string dirPath = FHome.XdgDir() + "/dir.prb";
  std::filesystem::create_directories(dirPath);
  const std::string fifoPath = FHome.XdgDir() + "/fifo.prb";
  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer
  // and hang the test, so the file's kind has to be found out without such an open.
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
  // Names that are there but cannot be followed must not fall back to the
  // default lines, which would try real USB adapters.
  const std::string danglingPath = FHome.XdgDir() + "/dangling.prb";
  std::filesystem::create_symlink(FHome.XdgDir() + "/nowhere.prb", danglingPath);
  const std::string loopPath = FHome.XdgDir() + "/loop.prb";
  // The link points at itself, so following it never reaches a file and the system reports too
  // many levels.
  std::filesystem::create_symlink(loopPath, loopPath);
  const std::string closedDir = FHome.XdgDir() + "/closed";
  const std::string closedPath = TProbeHome::Write(closedDir + "/korvane.prb", "NIL:\n");
  // Reading a directory lists its names, but reaching a file inside needs the execute bit, which
  // is taken away here. The file has to be written before this.
  std::filesystem::permissions(closedDir, std::filesystem::perms::owner_read);
  struct Case {
    std::string Name, Path, Reason;
    bool NeedsNonRoot = false;
  };
  const std::vector<Case> cases{
      {"dir.prb", dirPath, "Is a directory"},
      {"fifo.prb", fifoPath, "not a regular file"},
      {"dangling.prb", danglingPath, "dangling symbolic link"},
      {"loop.prb", loopPath, "Too many levels of symbolic links"},
      // A name with a slash is a path. Root searches any directory, so only
      // others see this one refused.
      {closedPath, closedPath, "Permission denied", true},
  };
  for (const auto& c : cases) {
    if (c.NeedsNonRoot && ::geteuid() == 0) {
      std::printf("[ SKIP ROW ] %s: running as root, which searches any directory\n", c.Name.c_str());
      continue;
    }
    TKorConManFile man;
    const std::string message = ErrorOf(man, c.Name);
    EXPECT_THAT(message, HasSubstr(c.Path));
    EXPECT_THAT(message, HasSubstr(c.Reason));
    EXPECT_TRUE(man.FLines.empty());
    // The path stays set although loading failed; this is what makes the Scan below return to the
    // same file. Were it cleared, that Scan would see no file and take the default lines.
    EXPECT_EQ(man.FFileName, c.Path);
    // The next scan tries the same file again rather than the defaults.
    EXPECT_THROW(man.Scan(100), EKorProbeFile);
    EXPECT_TRUE(man.FLines.empty());
  }
}

TEST_F(ConManTest, FileWithoutReadPermissionIsAClearError)
{
  if (::geteuid() == 0)
    GTEST_SKIP() << "running as root: file permissions do not stop root from reading";
  const std::string path = TProbeHome::Write(FHome.XdgDir() + "/korvane.prb", "NIL:\n");
  // The directory can still be searched, so the file is located and FFileName is set; only opening
  // it fails.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  TKorConManFile man;
  const std::string message = ErrorOf(man, "korvane.prb");
  EXPECT_THAT(message, HasSubstr(path));
  EXPECT_THAT(message, HasSubstr("Permission denied"));
  EXPECT_TRUE(man.FLines.empty());
  EXPECT_EQ(man.FFileName, path);
}

// ------------------------------------------------------------------ scanning

TEST_F(ConManTest, ScanStopsAtTheLimitAfterEachLine)
{
  struct Case {
    std::vector<std::string> Lines;
    int32_t Limit;
    std::vector<std::string> Opened;
    // How many lines FOnScanLine announces, counting those that open nothing.
    size_t Tried;
  };
  // The number of open links is compared with the limit after each line, not before. With limit 0,
  // NilA is tried and opened, and 1 is past 0, so the scan ends. "# off" opens nothing, yet 0
  // already meets the limit, so NilA is not reached. In the last row the count goes 0, 0, 0, 1, 1,
  // 2 and stops at the sixth line.
  const std::vector<Case> cases{
      {{NilA, NilB}, 100, {NameA, NameB}, 2},
      {{NilA, NilB}, 1, {NameA}, 1},
      {{NilA, NilB}, 0, {NameA}, 1}, // the first line is tried even so
      {{NilA, NilB}, -3, {NameA}, 1},
      {{"# off", NilA, NilB}, 0, {}, 1},
      // Invalid lines, and a second line naming an open link, are not counted.
      {{"", "# NIL:", "nonsense", NilA, "NIL: QM001003 : SIMULATE", NilB}, 2, {NameA, NameB}, 6},
  };
  for (const auto& c : cases) {
    TKorConManFile man;
    man.FLines = c.Lines;
    std::vector<std::string> tried;
    man.FOnScanLine = [&](size_t index, size_t total, const std::string& line) {
      // The index must equal the number of lines already told, so lines arrive in order with none
      // left out or repeated.
      EXPECT_EQ(index, tried.size());
      EXPECT_EQ(total, c.Lines.size());
      tried.push_back(line);
    };
    EXPECT_EQ(man.Scan(c.Limit), static_cast<int32_t>(c.Opened.size()));
    EXPECT_EQ(Names(man), c.Opened);
    EXPECT_EQ(tried.size(), c.Tried);
    EXPECT_EQ(man.FLines, c.Lines);
  }
}

TEST_F(ConManTest, ScanWhileOpenChangesNothingAndRescanReopens)
{
  TKorConManFile man;
  man.FLines = {NilA, NilB};
  ASSERT_EQ(man.Scan(100), 2);
  IKorLink* first = &man.GetLink(0);
  // A scan with links open is refused with -1, which differs from 0, a scan that ran and opened
  // nothing. The address check below shows the links were not closed and reopened.
  EXPECT_EQ(man.Scan(100), -1);
  EXPECT_EQ(man.Count(), 2);
  EXPECT_EQ(&man.GetLink(0), first);

  // A made-up name is enough here: FLines is not empty, so the second scan uses those lines and
  // does not read a file.
  man.FFileName = "kept";
  man.CloseAll();
  EXPECT_EQ(man.Count(), 0);
  EXPECT_EQ(man.FFileName, "kept");
  EXPECT_THAT(man.FLines, ElementsAre(NilA, NilB));
  EXPECT_EQ(man.Scan(100), 2);
  EXPECT_THAT(Names(man), ElementsAre(NameA, NameB));
}

TEST_F(ConManTest, ScanWithoutLoadUsesTheDefaultLines)
{
  TKorConManFile man;
  std::vector<std::string> tried;
  man.FOnScanLine = [&](size_t, size_t, const std::string& line) { tried.push_back(line); };
  // With neither lines nor a located file, Scan itself fills FLines with the defaults before
  // trying them.
  EXPECT_EQ(man.Scan(100), 0); // no such USB ports here
  EXPECT_EQ(man.FLines, DefaultLines);
  EXPECT_EQ(tried, DefaultLines);
}

TEST_F(ConManTest, ScanReadsTheLocatedFile)
{
  TProbeHome::Write(FHome.HomeDir() + "/korvane.prb",
                    "# two simulated instruments\r\n" + NilA + "\r\n" + NilB);
  TKorConManFile man;
  ASSERT_TRUE(man.Load("korvane.prb"));
  EXPECT_EQ(man.Scan(100), 2);
  EXPECT_THAT(Names(man), ElementsAre(NameA, NameB));
}

// ------------------------------------------------------------- the link list

TEST_F(ConManTest, NamesAreComparedWithoutLetterCase)
{
  TKorConManFile man;
  ASSERT_EQ(man.AddLink(NilA), 0);
  // A link listed under another case of the same name blocks that line too.
  man.FLinks[0].Name = "nil:qm001003:Simulate:talvenor";
  // IndexOfLine completes the line to its full name and then looks for that among the open links,
  // so "NIL:" finds the entry renamed above. A line that is no valid probe line gives -1, the same
  // as a name not listed.
  EXPECT_EQ(man.IndexOfLine(NilA), 0);
  EXPECT_EQ(man.IndexOfLine("NIL: QM001003:SIMULATE:TALVENOR"), 0);
  EXPECT_EQ(man.AddLink(NilA), -1);
  EXPECT_EQ(man.IndexOfLine(NilB), -1);
  EXPECT_EQ(man.IndexOfLine("# comment"), -1);
  EXPECT_EQ(man.AddLink(NilB), 1);
  EXPECT_EQ(man.Count(), 2);

  struct Case {
    std::string A, B;
    bool Same;
  };
  // The punctuation row pairs characters 0x20 apart, the distance between "A" and "a": "@" is 0x40
  // and "`" is 0x60. Folding by that bit without checking for a letter would call them equal. The
  // bytes 0xC4 and 0xE4 are also 0x20 apart, but lie outside ASCII.
  const std::vector<Case> cases{
      {"USB:/dev/ttyUSB0", "usb:/DEV/TTYusb0", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"\xc4", "\xe4", false}, // only ASCII letters fold
      {"@[`{", "`{@[", false}, // nor their neighbours
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameTextAscii(c.A, c.B), c.Same) << c.A << " / " << c.B;
}

TEST_F(ConManTest, AddLinkRejectsLinesThatOpenNothing)
{
  TKorConManFile man;
  // The last line is well formed and fails only because the port is absent; the others fail as
  // text. AddLink gives -1 for both kinds.
  for (const std::string line : {"", "#NIL:", "   ", "no keyword here", "USB:/dev/ttyUSB9"})
    EXPECT_EQ(man.AddLink(line), -1) << line;
  EXPECT_EQ(man.Count(), 0);
  EXPECT_THROW(man.GetLink(0), std::out_of_range);
  EXPECT_THROW(man.GetLink(-1), std::out_of_range);
}

// A link of a kind the engine does not make itself, as a program registers one.
class TFakeLink : public IKorLink {
public:
  // Keeps a reference to the caller's variable, which must outlive the link.
  explicit TFakeLink(int32_t& logIndex) : FLogIndex(logIndex) {}
  std::string Name() const override { return "fake"; }
  void Command(std::string_view, int32_t) override {}
  int32_t Available() override { return 0; }
  std::string Reply(int32_t, int32_t) override { return {}; }
  std::string Receive(int32_t, int32_t) override { return {}; }
  std::vector<TKorFault> TakeFaults() override { return {}; }
  bool Broken() const override { return false; }
  // Passes the index out to the test, which can then see what the manager assigned.
  void SetLogIndex(int32_t index) override { FLogIndex = index; }
  void SetReadyHook(std::function<void()>) override {}

private:
  int32_t& FLogIndex;
};

TEST_F(ConManTest, ARegisteredMakerMakesTheLinksOfItsKind)
{
  // Starts at -1 so that the 0 checked later can only have come through SetLogIndex.
  int32_t logIndex = -1;
  bool opens = false;
  // The maker is registered apart from any manager and holds references to locals of this test, so
  // it must be taken out again before the test returns. It receives the completed name, not the
  // bare "NIL:" of the line.
  RegisterLinkMaker(lkNIL, [&](const TKorLinkSpec& spec, std::string& failure) -> std::unique_ptr<IKorLink> {
    EXPECT_EQ(spec.FullText(), NameA);
    if (opens)
      return std::make_unique<TFakeLink>(logIndex);
    // The text left here reaches the scan report unchanged as its Reason.
    failure = "the fake does not open";
    return nullptr;
  });
  TKorConManFile man;
  man.FLines = {NilA};
  std::vector<std::string> reasons;
  man.FOnScanReport = [&](const TScanReport& report) { reasons.push_back(report.Reason); };
  EXPECT_EQ(man.Scan(100), 0);
  EXPECT_THAT(reasons, ElementsAre("the fake does not open"));
  opens = true;
  EXPECT_EQ(man.AddLink(NilA), 0);
  // The list takes its name from the link's own Name(), not from the probe line.
  EXPECT_EQ(man.GetName(0), "fake");
  EXPECT_EQ(logIndex, 0);
  // Empties the list, so that the next link again gets index 0 and the fake's entry is gone before
  // NilA is added once more.
  man.CloseAll();
  // An empty maker hands the kind back to the engine.
  RegisterLinkMaker(lkNIL, {});
  EXPECT_EQ(man.AddLink(NilA), 0);
  EXPECT_EQ(man.GetName(0), NameA);
}

} // namespace
