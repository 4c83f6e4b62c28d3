// The C entry points: the C++ entry points with every exception caught and
// kept as the calling thread's last error, so none crosses into a C caller.
#include "korlink.h"

#include <exception>
#include <string>

#include "KorCon/KorLinkApi.h"
#include "KorLinkVersion.h"

static_assert(KORLINK_NAME_CAPACITY == korlink::LinkNameCapacity);

namespace {

// Per thread, so that a message is never one another thread's call left.
thread_local std::string LastError;

template <typename Result, typename Call> Result Guarded(Result neutral, Call&& call) noexcept
{
  try {
    LastError.clear();
    return call();
  } catch (const std::exception& e) {
    try {
      LastError = e.what();
      if (LastError.empty())
        LastError = "unknown error";
    } catch (...) {
    }
  } catch (...) {
    try {
      LastError = "unknown error";
    } catch (...) {
    }
  }
  return neutral;
}

template <typename Call> void GuardedVoid(Call&& call) noexcept
{
  Guarded(0, [&] {
    call();
    return 0;
  });
}

// The neutral result of a failed name call: the buffer holding an empty string.
char* EmptyName(char* buffer, int32_t size)
{
  if (buffer != nullptr && size >= 1)
    buffer[0] = '\0';
  return buffer;
}

} // namespace

extern "C" {

KORLINK_C_API void LinkInit(void)
{
  GuardedVoid([] { korlink::LinkInit(); });
}

KORLINK_C_API void LinkDone(void)
{
  GuardedVoid([] { korlink::LinkDone(); });
}

KORLINK_C_API bool LinkLoadProbe(const char* name)
{
  return Guarded(false, [&] { return korlink::LinkLoadProbe(name); });
}

KORLINK_C_API int32_t LinkScan(int32_t limit)
{
  return Guarded(int32_t{0}, [&] { return korlink::LinkScan(limit); });
}

KORLINK_C_API char* LinkNameSize(int32_t index, char* buffer, int32_t size)
{
  char* result =
      Guarded(static_cast<char*>(nullptr), [&] { return korlink::LinkNameSize(index, buffer, size); });
  return LastError.empty() ? result : EmptyName(buffer, size);
}

KORLINK_C_API char* LinkName(int32_t index, char* buffer)
{
  return LinkNameSize(index, buffer, korlink::LinkNameCapacity);
}

KORLINK_C_API int32_t LinkAvailable(int32_t index)
{
  return Guarded(int32_t{0}, [&] { return korlink::LinkAvailable(index); });
}

KORLINK_C_API int LinkEventFd(int32_t index)
{
  return Guarded(-1, [&] { return korlink::LinkEventFd(index); });
}

KORLINK_C_API void LinkCloseAll(void)
{
  GuardedVoid([] { korlink::LinkCloseAll(); });
}

KORLINK_C_API int32_t LinkOpen(const char* line)
{
  return Guarded(int32_t{-1}, [&] { return korlink::LinkOpen(line); });
}

KORLINK_C_API void LinkClose(int32_t index)
{
  GuardedVoid([&] { korlink::LinkClose(index); });
}

KORLINK_C_API void LinkCommand(int32_t index, const char* command, int32_t layer)
{
  GuardedVoid([&] { korlink::LinkCommand(index, command, layer); });
}

KORLINK_C_API bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs)
{
  return Guarded(false, [&] { return korlink::LinkReceive(index, buffer, size, timeoutMs); });
}

KORLINK_C_API bool LinkLogTo(const char* path)
{
  return Guarded(false, [&] {
    korlink::LinkLogTo(path);
    return true;
  });
}

KORLINK_C_API const char* LinkLastError(void)
{
  return LastError.c_str();
}

// The texts below are the calling thread's own, like its last error.
KORLINK_C_API const char* LinkPorts(void)
{
  thread_local std::string ports;
  ports = Guarded(std::string("[]"), [] { return korlink::LinkPorts(); });
  return ports.c_str();
}

KORLINK_C_API const char* LinkFault(int32_t index)
{
  thread_local std::string fault;
  fault = Guarded(std::string(), [&] { return korlink::LinkFault(index); });
  return fault.c_str();
}

KORLINK_C_API const char* LinkFaults(int32_t index)
{
  thread_local std::string faults;
  faults = Guarded(std::string("[]"), [&] { return korlink::LinkFaults(index); });
  return faults.c_str();
}

KORLINK_C_API const char* LinkScanReport(void)
{
  thread_local std::string report;
  report = Guarded(std::string("[]"), [] { return korlink::LinkScanReport(); });
  return report.c_str();
}

KORLINK_C_API const char* LinkProbeFile(void)
{
  thread_local std::string probe;
  probe = Guarded(std::string("{}"), [] { return korlink::LinkProbeFile(); });
  return probe.c_str();
}

KORLINK_C_API const char* LinkVersion(void)
{
  // A call that succeeds, so it leaves no earlier message behind.
  LastError.clear();
  return KORLINK_VERSION_TEXT;
}

} // extern "C"
