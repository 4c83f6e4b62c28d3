// How a scan turns probe lines into links: one line after another, or
// several lines at once with the same outcome.
#include <exception>
#include <string>
#include <vector>

#include "KorCon/IKorLink.h"
#include "KorCon/KorConManFile.h"
#include "KorCon/KorDeviceClaims.h"
#include "KorCon/KorLinkMakers.h"
#include "KorCon/KorScanOrder.h"
#include "KorCon/KorScanRunner.h"
#include "KorCon/KorServerLines.h"
#include "KorSpec/KorLinkSpec.h"
#include "KorSpec/KorLinkSpecExplain.h"
#include "engine/KorLink.h"
#include "platform/AsciiCase.h"

namespace korlink {

namespace {

// What a line gives before any port is tried: its link's name (left parsed
// in `spec`), or why it names no link.
struct TJudgement {
  std::string Name;
  std::string Reason;
};

TJudgement Judge(TKorLinkSpec& spec, const std::string& line)
{
  const TProbeLineVerdict verdict = JudgeProbeLine(spec, line);
  switch (verdict.Kind) {
  case plValid: return {spec.FullText(), {}};
  case plInvalid: return {{}, "not a valid probe line (" + verdict.Reason + ")"};
  case plBlank:
  case plComment: break;
  }
  return {{}, verdict.Reason};
}

std::string DuplicateOf(size_t line)
{
  return "duplicate of line " + std::to_string(line + 1);
}

} // namespace

int32_t TKorConManFile::Scan(int32_t limit)
{
  if (Count() != 0)
    return -1;
  if (FLines.empty())
    Load("");
  const std::vector<TScanLine> lines = ExpandServerLines(FLines, *FSpec);
  // Only a limit that cannot stop the scan before its last line lets lines
  // open at once: a line past the limit must not be touched. Trace lines
  // carry no link name, so while they are written lines open one after
  // another, each link's handshake whole and in file order.
  if (FMaxLinesInFlight > 1 && limit >= 0 && static_cast<size_t>(limit) >= lines.size() &&
      TraceFromEnvironment() == 0)
    return ScanAtOnce(lines);
  return ScanInTurn(lines, limit);
}

void TKorConManFile::Announce(size_t index, size_t total, const std::string& line) const
{
  if (FOnScanLine)
    FOnScanLine(index, total, line);
}

void TKorConManFile::Tell(const TScanReport& report) const
{
  if (FOnScanReport)
    FOnScanReport(report);
}

int32_t TKorConManFile::ScanInTurn(const std::vector<TScanLine>& lines, int32_t limit)
{
  std::vector<size_t> linkLines; // the probe line each listed link came from
  int32_t count = 0;
  const size_t total = FLines.size();
  for (const TScanLine& line : lines) {
    if (FStopRequested && FStopRequested())
      break;
    Announce(line.Index, total, line.Line);
    TScanReport report{line.Index, line.Line, -1, line.Failure};
    const TJudgement judged = line.Failure.empty() ? Judge(*FSpec, line.Line) : TJudgement{};
    if (!line.Failure.empty()) {
      // Known before any link was tried: a server that cannot be asked.
    } else if (judged.Name.empty()) {
      report.Reason = judged.Reason;
    } else if (const int32_t open = IndexOfName(judged.Name); open >= 0) {
      report.Reason = DuplicateOf(linkLines[static_cast<size_t>(open)]);
    } else if (std::string failure; std::unique_ptr<IKorLink> link = ConnectLink(*FSpec, &failure, FOpenings)) {
      report.Link = Append(std::move(link));
      linkLines.push_back(line.Index);
      ++count;
    } else {
      report.Reason = failure;
    }
    Tell(report);
    if (count >= limit)
      break;
  }
  return count;
}

int32_t TKorConManFile::ScanAtOnce(const std::vector<TScanLine>& lines)
{
  const TLocalAddresses here = TLocalAddresses::OfThisHost();
  std::vector<TJudgement> judged;
  std::vector<TScanJob> jobs;
  std::vector<std::vector<TDeviceClaim>> claims;
  std::vector<size_t> jobLines;
  for (const TScanLine& line : lines) {
    judged.push_back(line.Failure.empty() ? Judge(*FSpec, line.Line) : TJudgement{{}, line.Failure});
    const std::string& name = judged.back().Name;
    if (name.empty())
      continue;
    jobLines.push_back(line.Index);
    jobs.push_back({line.Line, AsciiLowered(name), {}});
    claims.push_back(DeviceClaims(*FSpec, here));
    // Lines of one name open in file order: whether a line is a duplicate
    // depends on whether an earlier one of its name opened.
    claims.back().push_back({"name " + jobs.back().FoldedName, true});
  }
  std::vector<std::vector<size_t>> after = ScanOrder(claims);
  for (size_t job = 0; job < jobs.size(); ++job)
    jobs[job].After = std::move(after[job]);

  TScanRunner runner(std::move(jobs), FMaxLinesInFlight, FOpenings);
  int32_t count = 0;
  size_t job = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    Announce(lines[i].Index, FLines.size(), lines[i].Line);
    TScanReport report{lines[i].Index, lines[i].Line, -1, judged[i].Reason};
    if (!judged[i].Name.empty()) {
      TScanOutcome outcome = runner.Take(job++);
      if (outcome.Error)
        std::rethrow_exception(outcome.Error);
      if (outcome.SameAs) {
        report.Reason = DuplicateOf(jobLines[*outcome.SameAs]);
      } else if (outcome.Link) {
        report.Link = Append(std::move(outcome.Link));
        ++count;
      } else {
        report.Reason = outcome.Failure;
      }
    }
    Tell(report);
  }
  return count;
}

} // namespace korlink
