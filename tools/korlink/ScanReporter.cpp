/*
 * Sorts the reports of one scan and writes them to stderr. The constructor counts the valid probe
 * lines as the total for the progress line, then Take files each report as opened or failed and
 * redraws that line. EndProgress has to come before TellFailures, or the first failure would be
 * written onto the end of a progress line still showing.
 */
#include "ScanReporter.h"

#include <cstdio>

#include "KorSpec/KorLinkSpecExplain.h"
#include "TextForms.h"

namespace korlink::cli {

namespace {

// A progress line must not wrap, or "\r" no longer clears it.
constexpr size_t ProgressWidth = 40;

} // namespace

TScanReporter::TScanReporter(const std::vector<std::string>& lines, bool progress) : FProgress(progress)
{
  for (const std::string& line : lines)
    if (JudgeProbeLine(FSpec, line).Kind == plValid)
      ++FLinkLines;
}

void TScanReporter::Take(const TScanReport& report)
{
  // A malformed line is kept as a failure but does not advance the progress, because the
  // constructor left it out of the total.
  const TProbeLineKind kind = JudgeProbeLine(FSpec, report.Line).Kind;
  if (kind == plBlank || kind == plComment)
    return; // never meant to open anything
  if (report.Link >= 0)
    ++FOpened;
  else
    FFailures.push_back(report);
  if (kind == plValid && FProgress)
    ShowProgress(report.Line);
}

void TScanReporter::ShowProgress(const std::string& line)
{
  std::string shown = Printable(line);
  // A line of 50 characters is cut to 37 and "...", which makes 40.
  if (shown.size() > ProgressWidth)
    shown = shown.substr(0, ProgressWidth - 3) + "...";
  std::fprintf(stderr, "\r\033[KScanned %zu/%zu lines, %zu open (last: %s)", ++FDone, FLinkLines, FOpened,
               shown.c_str());
  std::fflush(stderr);
  FShown = true;
}

void TScanReporter::EndProgress()
{
  if (!FShown)
    return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  FShown = false;
}

void TScanReporter::TellFailures(bool fromFile) const
{
  for (const TScanReport& failure : FFailures)
    std::fprintf(stderr, "korlink: %sline %zu: %s: %s\n", fromFile ? "" : "default ", failure.Index + 1,
                 Printable(failure.Line).c_str(), failure.Reason.c_str());
}

} // namespace korlink::cli
