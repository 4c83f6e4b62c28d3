#pragma once
// The command name the kernel keeps for a process (/proc/PID/comm), which is
// how the library names the holder of a port.
#include <fstream>
#include <string>
#include <sys/types.h>

namespace korlink::test {

inline std::string ProcessName(pid_t pid)
{
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// "PID 4242 (tio)": a holder as refusals name it.
inline std::string HolderWords(pid_t pid)
{
  return "PID " + std::to_string(pid) + " (" + ProcessName(pid) + ")";
}

} // namespace korlink::test
