#include "KorCon/KorLinkApi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "KorCon/KorConManFile.h"
#include "engine/KorLink.h"
#include "log/LogSwitch.h"

namespace korlink {

namespace {

// The process-wide connection manager, reached only through these calls.
std::unique_ptr<TKorConManFile> ConMan;
// Kept apart from the manager, so that it outlives LinkDone.
TScanReportHook ScanReport;

// Calls before LinkInit (or after LinkDone) get a clear error, not a crash.
TKorConManFile& Manager()
{
  if (!ConMan)
    throw std::logic_error("The link library is not initialised: call LinkInit first");
  return *ConMan;
}

} // namespace

void LinkInit()
{
  LogFromEnvironment();
  if (!ConMan) {
    ConMan = std::make_unique<TKorConManFile>();
    ConMan->FOnScanReport = ScanReport;
  }
}

void LinkDone()
{
  ConMan.reset();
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
  ScanReport = std::move(hook);
  if (ConMan)
    ConMan->FOnScanReport = ScanReport;
}

bool LinkLoadProbe(const char* name)
{
  TKorConManFile& man = Manager();
  if (name != nullptr) {
    const std::string text(name);
    if (man.Load(text)) {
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
  return Manager().Scan(limit);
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
  TKorConManFile& man = Manager();
  if (index >= man.Count()) {
    buffer[0] = '\0';
    return buffer;
  }
  const std::string name = man.GetLink(index).Name();
  // The name ends at its first NUL, like the C string it is handed out as.
  const size_t length = std::min({std::strlen(name.c_str()), name.size(), static_cast<size_t>(size - 1)});
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  return buffer;
}

int32_t LinkAvailable(int32_t index)
{
  TKorConManFile& man = Manager();
  if (index < 0)
    return man.Count();
  if (index >= man.Count())
    return 0;
  return man.GetLink(index).Available();
}

void LinkCloseAll()
{
  Manager().CloseAll();
}

void LinkCommand(int32_t index, const char* command, int32_t layer)
{
  if (command == nullptr)
    throw std::invalid_argument("LinkCommand: the command is null");
  TKorConManFile& man = Manager();
  if (index < man.Count())
    man.GetLink(index).Command(command, layer);
}

bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs)
{
  if (size < 0)
    return false;
  TKorConManFile& man = Manager();
  if (index >= man.Count())
    return false;
  // Checked before the link is asked, so no reply bytes are consumed for nothing.
  if (size > 0 && buffer == nullptr)
    throw std::invalid_argument("LinkReceive: the buffer is null");
  const std::string data = man.GetLink(index).Receive(size, timeoutMs > 0 ? timeoutMs : 0);
  if (size == 0 || data.size() != static_cast<size_t>(size))
    return false;
  std::memcpy(buffer, data.data(), data.size());
  return true;
}

std::string LinkFault(int32_t index)
{
  TKorConManFile& man = Manager();
  if (index >= man.Count())
    return {};
  TKorLink& link = man.GetLink(index);
  std::string faults = link.TakeFault();
  // A remote link's server tells what its own link met.
  if (const std::string beyond = link.FSock->TakeFault(); !beyond.empty())
    faults += (faults.empty() ? "" : "; ") + beyond;
  return faults;
}

} // namespace korlink
