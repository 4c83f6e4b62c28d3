#include "KorCon/KorLinkApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorCon/KorLinkOpenings.h"
#include "KorCon/IKorLink.h"
#include "KorCon/KorConManFile.h"
#include "KorCon/KorLinkReady.h"
#include "log/LogSwitch.h"
#include "platform/Utf8Text.h"

namespace korlink {

namespace {

// Calls on links share the guard, so calls on different links run at once;
// the calls that make, change or end the list of links hold it alone. A
// link's own calls lock what they share inside the link.
std::shared_mutex Guard;
using TShared = std::shared_lock<std::shared_mutex>;
using TAlone = std::unique_lock<std::shared_mutex>;

// The process-wide connection manager, reached only through these calls.
std::unique_ptr<TKorConManFile> ConMan;
// Kept apart from the manager, so that it outlives LinkDone.
TScanReportHook ScanReport;
// What the last scan made of each line, for LinkScanReport; emptied when
// its links close.
std::vector<TScanReport> LastScan;
// The file the last LinkLoadProbe located, even one that gave no lines.
std::string LastLocated;

// Set while LinkDone waits for the scan running: a scan that opens one line
// after another stops before its next line, and the handshakes of the lines
// opening end at once, so ending the library waits for neither.
std::atomic<bool> EndRequested{false};
// Kept apart from the manager, which the scanning thread holds alone.
TLinkOpenings Openings;

using TJson = nlohmann::ordered_json;

TJson TextOrNull(const std::string& bytes)
{
  return bytes.empty() ? TJson(nullptr) : TJson(ValidUtf8(bytes));
}

// Calls before LinkInit (or after LinkDone) get a clear error, not a crash.
TKorConManFile& Manager()
{
  if (!ConMan)
    throw std::logic_error("The link library is not initialised: call LinkInit first");
  return *ConMan;
}

// The link of `index` for a call on it, shared so that a LinkClose meanwhile
// frees it only after the call; null for an index not below the count.
std::shared_ptr<IKorLink> LinkAt(TKorConManFile& man, int32_t index)
{
  if (index >= man.Count())
    return nullptr;
  return man.Use(index);
}

// As LinkAt, with the slot's event descriptor; empty for an index not below
// the count.
TKorConMan::TInUse InUseAt(TKorConManFile& man, int32_t index)
{
  if (index >= man.Count())
    return {};
  return man.UseWithReady(index);
}

// After a call read reply bytes: the descriptor goes quiet unless the link
// still has something.
void SettleAfterRead(const TKorConMan::TInUse& used)
{
  used.Ready->SettleIfRaised([&used] { return used.Link->Broken() || used.Link->Available() > 0; });
}

// Before the list is changed alone: the waits on the links to close end now,
// so the exclusive guard is not held up by a read's time-out or a long
// command. Runs under the shared guard, beside the calls it ends.
void EndWaitsOfAll()
{
  const TShared shared(Guard);
  if (ConMan)
    for (const std::shared_ptr<IKorLink>& link : ConMan->OpenLinks())
      link->EndWaits();
}

} // namespace

void LinkInit()
{
  const TAlone alone(Guard);
  LogFromEnvironment();
  if (!ConMan) {
    ConMan = std::make_unique<TKorConManFile>();
    ConMan->FStopRequested = [] { return EndRequested.load(std::memory_order_acquire); };
    ConMan->FOpenings = &Openings;
    // Runs on the scanning thread, which holds the guard alone.
    ConMan->FOnScanReport = [](const TScanReport& report) {
      LastScan.push_back(report);
      if (ScanReport)
        ScanReport(report);
    };
  }
}

void LinkDone()
{
  EndRequested.store(true, std::memory_order_release);
  Openings.EndAll();
  EndWaitsOfAll();
  const TAlone alone(Guard);
  EndRequested.store(false, std::memory_order_release);
  Openings.Reset();
  ConMan.reset();
  LastScan.clear();
  LastLocated.clear();
  // The links' last records, their closing among them, are in the file
  // before the caller goes on.
  LogFlush();
}

void LinkLogTo(const char* path)
{
  LogTo(path == nullptr ? std::string() : std::string(path));
}

void LinkSetScanReport(TScanReportHook hook)
{
  const TAlone alone(Guard);
  ScanReport = std::move(hook);
}

bool LinkLoadProbe(const char* name)
{
  const TAlone alone(Guard);
  TKorConManFile& man = Manager();
  if (name != nullptr) {
    const std::string text(name);
    LastLocated.clear();
    const bool fromFile = man.Load(text);
    LastLocated = man.FFileName;
    if (fromFile) {
      // An empty name reread the file located earlier: keep that path, since
      // the lines did come from it.
      if (!text.empty())
        man.Locate(text);
    } else {
      man.Locate("");
    }
  }
  return !man.FFileName.empty();
}

int32_t LinkScan(int32_t limit)
{
  const TAlone alone(Guard);
  TKorConManFile& man = Manager();
  if (man.Count() == 0)
    LastScan.clear();
  return man.Scan(limit);
}

char* LinkName(int32_t index, char* buffer)
{
  return LinkNameSize(index, buffer, LinkNameCapacity);
}

char* LinkNameSize(int32_t index, char* buffer, int32_t size)
{
  if (size < 1)
    return buffer;
  if (buffer == nullptr)
    throw std::invalid_argument("LinkName: the buffer is null");
  const TShared shared(Guard);
  TKorConManFile& man = Manager();
  const std::shared_ptr<IKorLink> link = LinkAt(man, index);
  if (!link) {
    buffer[0] = '\0';
    return buffer;
  }
  const std::string name = link->Name();
  // The name ends at its first NUL, like the C string it is handed out as.
  const size_t length = std::min({std::strlen(name.c_str()), name.size(), static_cast<size_t>(size - 1)});
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  return buffer;
}

int32_t LinkAvailable(int32_t index)
{
  const TShared shared(Guard);
  TKorConManFile& man = Manager();
  if (index < 0)
    return man.Count();
  const TKorConMan::TInUse used = InUseAt(man, index);
  if (!used.Link)
    return 0;
  // The count is the link's answer after the descriptor was lowered, so the
  // descriptor is readable again exactly when there is something.
  int32_t waiting = 0;
  used.Ready->Settle([&] {
    waiting = used.Link->Available();
    return waiting > 0 || used.Link->Broken();
  });
  return waiting;
}

int LinkEventFd(int32_t index)
{
  const TShared shared(Guard);
  return Manager().UseWithReady(index).Ready->Fd();
}

void LinkCloseAll()
{
  EndWaitsOfAll();
  const TAlone alone(Guard);
  Manager().CloseAll();
  LastScan.clear();
}

int32_t LinkOpen(const char* line)
{
  if (line == nullptr)
    throw std::invalid_argument("LinkOpen: the probe line is null");
  const TShared shared(Guard);
  return Manager().OpenLine(line);
}

void LinkClose(int32_t index)
{
  std::shared_ptr<IKorLink> link;
  {
    const TShared shared(Guard);
    TKorConManFile& man = Manager();
    if (index >= man.Count())
      return;
    link = man.TakeOut(index);
  }
  if (!link)
    return;
  // The calls running on it end with leAbort and let go; the last to let go
  // frees it, which is here unless one of them is still on its way out.
  link->EndWaits();
  link.reset();
}

void LinkCommand(int32_t index, const char* command, int32_t layer)
{
  if (command == nullptr)
    throw std::invalid_argument("LinkCommand: the command is null");
  const TShared shared(Guard);
  TKorConManFile& man = Manager();
  if (const std::shared_ptr<IKorLink> link = LinkAt(man, index))
    link->Command(command, layer);
}

bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs)
{
  if (size < 0)
    return false;
  const TShared shared(Guard);
  TKorConManFile& man = Manager();
  const TKorConMan::TInUse used = InUseAt(man, index);
  if (!used.Link)
    return false;
  // Checked before the link is asked, so no reply bytes are consumed for nothing.
  if (size > 0 && buffer == nullptr)
    throw std::invalid_argument("LinkReceive: the buffer is null");
  const std::string data = used.Link->Receive(size, timeoutMs > 0 ? timeoutMs : 0);
  SettleAfterRead(used);
  if (size == 0 || data.size() != static_cast<size_t>(size))
    return false;
  std::memcpy(buffer, data.data(), data.size());
  return true;
}

namespace {

std::vector<TKorFault> TakeFaults(int32_t index)
{
  const TShared shared(Guard);
  TKorConManFile& man = Manager();
  const std::shared_ptr<IKorLink> held = LinkAt(man, index);
  if (!held)
    return {};
  return held->TakeFaults();
}

} // namespace

std::string LinkFault(int32_t index)
{
  return FaultsText(TakeFaults(index));
}

std::string LinkFaults(int32_t index)
{
  TJson faults = TJson::array();
  for (const TKorFault& fault : TakeFaults(index))
    faults.push_back({{"code", static_cast<int>(fault.Code)},
                      {"name", std::string(ErrnoName(fault.Code))},
                      {"words", ValidUtf8(fault.Words)}});
  return faults.dump();
}

std::string LinkScanReport()
{
  const TShared shared(Guard);
  TJson lines = TJson::array();
  for (const TScanReport& report : LastScan) {
    const bool opened =
        report.Link >= 0 && ConMan && report.Link < ConMan->Count() && ConMan->IsOpen(report.Link);
    lines.push_back({{"line", report.Index + 1},
                     {"text", ValidUtf8(report.Line)},
                     {"link", opened ? TJson(report.Link) : TJson(nullptr)},
                     {"name", opened ? TJson(ValidUtf8(ConMan->GetName(report.Link))) : TJson(nullptr)},
                     {"reason", TextOrNull(report.Reason)}});
  }
  return lines.dump();
}

std::string LinkProbeFile()
{
  const TShared shared(Guard);
  const TKorConManFile& man = Manager();
  TJson directories = TJson::array();
  const std::string& path = man.FSearchPath;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(man.FSeparator, start), path.size());
    if (end > start)
      directories.push_back(ValidUtf8(path.substr(start, end - start)));
    if (man.FSeparator.empty())
      break;
    start = end + man.FSeparator.size();
  }
  return TJson{{"located", TextOrNull(LastLocated)},
               {"from_file", !man.FFileName.empty()},
               {"search_path", directories}}
      .dump();
}

} // namespace korlink
