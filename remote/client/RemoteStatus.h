#pragma once
// What a failed call to a link server means for a link: its error code, and
// words for a person.
#include <string>

#include <grpcpp/support/status.h>

#include "engine/KorError.h"

namespace korlink::remote {

// leTimeOut when the server did not answer in time, leBroken for every other
// failure: the server is gone, refused, or dropped the lease.
EKorLinkErrno StatusCode(const grpc::Status& status);
// Words for a failed call to the server at `server` (as the probe line names
// it): "server H:P not reachable (...)", "unauthenticated: ...", "held by
// NAME since TIME", "no answer from the server within the time-out
// (leTimeOut)", ...
std::string StatusWords(const grpc::Status& status, const std::string& server);

} // namespace korlink::remote
