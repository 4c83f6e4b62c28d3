#include "log/LogSwitch.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/DialogueLog.h"
#include "log/LogListener.h"

namespace korlink {

std::atomic<bool> GLogOn{false};

namespace {

std::atomic<int64_t> RecordBytesNow{TLogSettings{}.RecordBytes};

// How long LogFlush waits for a writer that has stopped moving: generous,
// yet a stuck disk cannot hold LinkDone for ever. A writer that moves, however
// slowly, is waited for.
constexpr int FlushStallMs = 2000;

// The open log. Records are added under a shared lock, so links never wait
// for each other; the log is replaced under the exclusive one.
class TLogHolder {
public:
  ~TLogHolder()
  {
    // At exit, links still open in static objects may log after this: they
    // find the log off.
    Replace(nullptr);
  }

  void Replace(std::unique_ptr<TDialogueLog> next)
  {
    std::unique_ptr<TDialogueLog> previous;
    {
      std::unique_lock lock(FGuard);
      previous = std::exchange(FLog, std::move(next));
      if (FLog)
        RecordBytesNow.store(FLog->Settings().RecordBytes, std::memory_order_relaxed);
      GLogOn.store(FLog != nullptr || !FListeners.empty(), std::memory_order_relaxed);
    }
    previous.reset(); // writes out what it holds, outside the lock
  }

  void Attach(ILogListener* listener)
  {
    std::unique_lock lock(FGuard);
    FListeners.push_back(listener);
    GLogOn.store(true, std::memory_order_relaxed);
  }

  // Under the exclusive lock: no Add is still inside the listener when this returns.
  void Detach(ILogListener* listener)
  {
    std::unique_lock lock(FGuard);
    std::erase(FListeners, listener);
    GLogOn.store(FLog != nullptr || !FListeners.empty(), std::memory_order_relaxed);
  }

  bool IsOn()
  {
    std::shared_lock lock(FGuard);
    return FLog != nullptr;
  }

  void Add(TLogRecord&& record)
  {
    std::shared_lock lock(FGuard);
    record.Pid = FPid; // listeners see the pid the file would show
    for (ILogListener* listener : FListeners)
      listener->Offer(record);
    if (FLog)
      FLog->Add(std::move(record));
  }

  void Flush()
  {
    std::shared_lock lock(FGuard);
    if (FLog)
      FLog->Flush(FlushStallMs);
  }

private:
  std::shared_mutex FGuard;
  std::unique_ptr<TDialogueLog> FLog;
  const int32_t FPid = ::getpid();
  std::vector<ILogListener*> FListeners; // observed: each detaches itself before it goes
};

TLogHolder Holder;

} // namespace

void LogTo(const std::string& path)
{
  if (path.empty()) {
    Holder.Replace(nullptr);
    return;
  }
  try {
    Holder.Replace(std::make_unique<TDialogueLog>(TLogSettings::FromEnvironment(path)));
  } catch (...) {
    Holder.Replace(nullptr);
    throw;
  }
}

void LogFromEnvironment()
{
  const char* path = std::getenv("KORLINK_LOG");
  if (path == nullptr || *path == '\0' || Holder.IsOn())
    return;
  try {
    LogTo(path);
  } catch (const std::exception& e) {
    const std::string message = std::string("korlink: KORLINK_LOG: ") + e.what() + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  }
}

void LogFlush()
{
  Holder.Flush();
}

void LogAdd(TLogRecord&& record)
{
  Holder.Add(std::move(record));
}

void LogAttach(ILogListener* listener)
{
  Holder.Attach(listener);
}

void LogDetach(ILogListener* listener)
{
  Holder.Detach(listener);
}

int64_t LogRecordBytes()
{
  return RecordBytesNow.load(std::memory_order_relaxed);
}

} // namespace korlink
