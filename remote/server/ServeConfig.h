#pragma once
// korlink serve's configuration file (/etc/korvane/serve.conf for the
// service): one "KEY = VALUE" a line, '#' starts a comment. The keys are the
// long options' names; what the command line gives takes their place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korlink::remote {

struct TServeConfig {
  std::optional<std::string> Probe;
  // Each "listen" line adds one; so does each "read-only" line, whose value
  // may name several, comma-separated.
  std::vector<std::string> Listen;
  std::optional<std::string> Tokens, TlsCert, TlsKey, ClientCa;
  std::vector<std::string> ReadOnly;
  std::optional<int32_t> Limit;
  std::optional<bool> Announce;
};

// Throws ERefused with "FILE:LINE: reason" for a key it does not know, a
// scalar key given twice, a value of the wrong form, or a relative path to a
// file: the service's working directory is nobody's choice.
TServeConfig ReadServeConfig(const std::string& path);

} // namespace korlink::remote
