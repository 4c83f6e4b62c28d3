#pragma once
// The commands sent to each link, kept across restarts in one file that every
// console and `korlink shell` of the user shares. Each change reads the file
// afresh under a lock and replaces it whole by a rename, so two programs adding
// at once both keep their commands and a reader never sees half a file.
#include <cstddef>
#include <string>
#include <vector>

namespace korlink {

class TCommandHistory {
public:
  // Commands kept per link name; older ones are dropped.
  static constexpr std::size_t PerLink = 1000;
  // How long a change waits for another program's lock before it gives up.
  static constexpr int LockWaitMs = 2000;

  explicit TCommandHistory(std::string path);

  // $XDG_STATE_HOME/korlink/history, or ~/.local/state/korlink/history.
  static std::string DefaultPath();

  // The commands of `link`, oldest first; none when there is no file yet.
  // std::runtime_error when the file is there but cannot be read.
  std::vector<std::string> Load(const std::string& link) const;
  // Adds `command` as the newest of `link` (not again when it is the newest
  // already) and returns the link's commands, oldest first, as the file now
  // holds them. std::runtime_error naming the file and the reason when it
  // cannot be written; the file is then as it was.
  std::vector<std::string> Add(const std::string& link, const std::string& command);

  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

} // namespace korlink
