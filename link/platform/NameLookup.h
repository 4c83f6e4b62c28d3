#pragma once
// Host name lookup with a time limit. The system's resolver may wait far
// longer than a caller can afford (a name server that never answers costs
// its full retry schedule) and cannot be interrupted, so each lookup runs on a
// thread of its own and the caller waits only until its limit. A lookup given
// up on keeps running, owned by the library, until the resolver returns.
#include <string>

namespace korlink {

// Lookups given up on but still running, at most; beyond that a lookup fails
// at once rather than add a thread. A name service that never answers would
// otherwise gather a thread per attempt.
inline constexpr int MaxUnfinishedLookups = 32;

// The first IPv4 address of `name` as dotted text; empty when the name does
// not resolve, no answer came within `timeoutMs` milliseconds, or too many
// earlier lookups are still running.
std::string LookupIPv4(const std::string& name, int timeoutMs);

// Lookups whose callers gave up but that the resolver still works on. Those
// that have ended are joined and freed first.
int UnfinishedLookups();

} // namespace korlink
