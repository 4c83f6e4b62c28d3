#pragma once
// What another process has used, read from /proc: its CPU time (user and
// system, all threads) and its resident memory.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korlink::bench {

// Seconds of CPU the process `pid` has used so far, to the kernel's tick.
inline double CpuSeconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold spaces; the fields counted here follow it.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos)
    throw std::runtime_error("no /proc stat for process " + std::to_string(pid));
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i)
    fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes of the process `pid` resident in memory now.
inline double ResidentBytes(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  double size = 0, resident = 0;
  if (!(in >> size >> resident))
    throw std::runtime_error("no /proc statm for process " + std::to_string(pid));
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The context switches of every thread of the process `pid` so far: how
// often it woke up.
inline double ContextSwitches(pid_t pid)
{
  double switches = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

} // namespace korlink::bench
