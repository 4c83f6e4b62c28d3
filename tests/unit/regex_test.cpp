#include "platform/Regex.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

using korlink::ERegex;
using korlink::TRegex;

namespace {

using namespace std::string_literals;

struct TSearchCase {
  std::string Name; // the test's name: letters, digits and "_"
  std::string Pattern;
  bool Caseless;
  std::string Subject;
  bool Matched;
  std::vector<std::string> Groups; // group 0 first; groups past the list read ""
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const TSearchCase& c, std::ostream* os)
{
  *os << c.Name;
}

class RegexSearch : public testing::TestWithParam<TSearchCase> {};

TEST_P(RegexSearch, GroupsAsExpected)
{
  const TSearchCase& c = GetParam();
  const TRegex regex(c.Pattern, c.Caseless);
  const auto match = regex.Search(c.Subject);
  EXPECT_EQ(match.Matched(), c.Matched);
  for (size_t i = 0; i < c.Groups.size(); ++i)
    EXPECT_EQ(match.Group(static_cast<int>(i)), c.Groups[i]) << "group " << i;
  // Past the last group, and before the first, every group reads as empty.
  EXPECT_EQ(match.Group(static_cast<int>(c.Groups.size()) + 5), "");
  EXPECT_EQ(match.Group(-1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    testing::Values(
        // a group that took no part reads ""; later groups still count
        TSearchCase{"UnusedGroupReadsEmpty", "(a)(b)?(c)", false, "xac", true, {"ac", "a", "", "c"}},
        // a failed match leaves every group empty
        TSearchCase{"FailedMatchEmptiesGroups", "(a)(b)", false, "xyz", false, {"", "", ""}},
        // unanchored: the first position that matches wins, greedily
        TSearchCase{"FirstPositionWinsGreedily", "b+", false, "abbcbbb", true, {"bb"}},
        // alternatives are tried left to right
        TSearchCase{"AlternativesLeftToRight", "(a|ab)(c|bcd)", false, "abcd", true, {"abcd", "a", "bcd"}},
        TSearchCase{"CaselessMatches", "tty", true, "/DEV/TTYS0", true, {"TTY"}},
        TSearchCase{"CaseSensitiveRefuses", "tty", false, "/DEV/TTYS0", false, {""}},
        // NUL and bytes >= 0x80 are ordinary bytes in the subject
        TSearchCase{"HighByteIsOrdinary",
                    "a(.)b",
                    false,
                    "x\0a\xff"s
                    "b",
                    true,
                    {"a\xff"s
                     "b",
                     "\xff"}},
        TSearchCase{"NulIsOrdinary", "(\\x00+)", false, "ab\0\0c"s, true, {"\0\0"s, "\0\0"s}},
        // \s takes blanks, tabs, CR, LF and FF but not the vertical tab, also
        // inside a class and as \S; an escaped backslash before "s" stays literal
        TSearchCase{"BlankSet", "^(\\s*)x", false, " \t\r\n\fx", true, {" \t\r\n\fx", " \t\r\n\f"}},
        TSearchCase{"VerticalTabIsNoBlank", "^a\\s*(.*)", false, "a \v b", true, {"a \v b", "\v b"}},
        TSearchCase{"VerticalTabInNegatedClass", "([^\\s]+)", false, " \vx y", true, {"\vx", "\vx"}},
        TSearchCase{"UpperSTakesVerticalTab", "(\\S+)", false, " \v\xffz\t", true, {"\v\xffz", "\v\xffz"}},
        TSearchCase{"UpperSInClass", "([\\S]+)", false, "\t\vq\r", true, {"\vq", "\vq"}},
        TSearchCase{"EscapedBackslashThenS", "(\\\\s)", false, "s \\s", true, {"\\s", "\\s"}},
        TSearchCase{"BracketFirstInClass", "([]\\s]+)", false, "a] \vb", true, {"] ", "] "}},
        TSearchCase{"WordIsAscii", "(\\w+)", false, "\xe9t\xe9_1", true, {"t", "t"}},
        TSearchCase{"DigitRun", "(\\d+)", false, "COM12x", true, {"12", "12"}},
        // "." does not cross a line feed
        TSearchCase{"DotStopsAtLineFeed", "a(.*)", false, "abc\ndef", true, {"abc", "bc"}},
        TSearchCase{"EmptySubject", "x*", false, "", true, {""}}),
    [](const testing::TestParamInfo<TSearchCase>& info) { return info.param.Name; });

TEST(Regex, CompileErrorCarriesMessage)
{
  try {
    TRegex regex("(ab", false);
    FAIL() << "compiled an unbalanced pattern";
  } catch (const ERegex& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TRegex("[z-a]", true), ERegex);
  EXPECT_THROW(TRegex("a{2,1}", false), ERegex);
}

TEST(Regex, RunawaySearchHitsLimit)
{
  // Exponential backtracking: the match limit ends it with an error, not a hang.
  const TRegex regex("^(a+)+$", false);
  try {
    (void)regex.Search(std::string(40, 'a') + "b");
    FAIL() << "no limit was hit";
  } catch (const ERegex& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
}

TEST(Regex, DeepGroupRepetitionEndsInResultOrError)
{
  // Each repetition of the group is a backtracking point: a long subject must
  // end in a result or ERegex, never in a stack overflow.
  const TRegex regex("^((\\w+\\.?)+)(\\s*:\\s*(.*))?", true);
  std::string subject;
  for (int i = 0; i < 512 * 1024; ++i)
    subject += "a.";
  try {
    const auto match = regex.Search(subject);
    EXPECT_TRUE(match.Matched());
  } catch (const ERegex&) {
  }
  // A short subject of the same shape still matches normally afterwards.
  EXPECT_EQ(regex.Search("a.b:x").Group(4), "x");
}

TEST(Regex, ConcurrentSearchesOnOneObject)
{
  const TRegex regex("^(COM)([0-9]+)(\\s*:\\s*(\\d+))?", true);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&regex, &failures, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string port = std::to_string(t * 1000 + i);
        const auto match = regex.Search("com" + port + " : 9600");
        if (!match.Matched() || match.Group(2) != port || match.Group(4) != "9600")
          ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int count : failures)
    EXPECT_EQ(count, 0);
}

} // namespace
