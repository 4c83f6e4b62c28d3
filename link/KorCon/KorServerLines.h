#pragma once
// A probe line that names a whole server ("REMOTE:HOST:PORT") stands for one
// line per link the server offers, in the server's order. Which links those
// are only the remote client knows; it registers the lister here, so the
// connection manager needs no RPC library of its own.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korlink {

class TKorLinkSpec;

// A line as a scan offers it: the probe file's line it came from, the line
// itself (or one of the server's links), and why it opens nothing when that
// is known before any link is tried.
struct TScanLine {
  std::size_t Index = 0;
  std::string Line;
  std::string Failure;
};

// The names of the links a server offers, or throws std::runtime_error with
// why it cannot tell (not there, refused, every link held).
using TServerLister = std::function<std::vector<std::string>(const TKorLinkSpec& server)>;
void RegisterServerLister(TServerLister lister);

// The probe lines as a scan offers them: each line as it is, except that a
// line naming a whole server becomes one line per link of that server.
// `scratch` is left parsed with the last line.
std::vector<TScanLine> ExpandServerLines(const std::vector<std::string>& lines, TKorLinkSpec& scratch);

} // namespace korlink
