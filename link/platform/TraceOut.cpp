#include "platform/TraceOut.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace korlink {

void WriteTraceLine(std::string_view text)
{
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // tracing must never disturb the link
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

} // namespace korlink
