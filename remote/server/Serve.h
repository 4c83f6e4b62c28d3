#pragma once
// Serves the links this process opened until SIGINT or SIGTERM, then drops
// every lease; the caller closes the links.
#include <functional>
#include <string>

#include "server/ServeOptions.h"

namespace korlink::remote {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// later, so that Serve alone takes them. Call before any thread starts.
void BlockStopSignals();

// Throws ERefused for a start that is not allowed or cannot happen; `ready`
// is told the address once clients can connect.
void Serve(const TServeOptions& options, const std::function<void(const std::string&)>& ready);

} // namespace korlink::remote
