#pragma once
// Host name lookup with a time limit. The system's resolver may wait far
// longer than a caller can afford (a name server that never answers costs
// its full retry schedule), so the lookup runs in the background and the
// caller waits only until its limit.
#include <string>

namespace korlink {

// The first IPv4 address of `name` as dotted text; empty when the name does
// not resolve or no answer came within `timeoutMs` milliseconds.
std::string LookupIPv4(const std::string& name, int timeoutMs);

// Lookups that ran out of time but that the resolver still works on; each
// holds its request until the resolver is done with it. Reaps those that have
// finished before counting.
int UnfinishedLookups();

} // namespace korlink
