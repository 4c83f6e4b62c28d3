#include "client/RemoteStatus.h"

namespace korlink::remote {

EKorLinkErrno StatusCode(const grpc::Status& status)
{
  if (status.ok())
    return leOK;
  return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? leTimeOut : leBroken;
}

std::string StatusWords(const grpc::Status& status, const std::string& server)
{
  const std::string& message = status.error_message();
  switch (status.error_code()) {
  case grpc::StatusCode::OK: return {};
  case grpc::StatusCode::DEADLINE_EXCEEDED:
    // The server's own words say why; gRPC's say only that time ran out.
    return message.empty() || message == "Deadline Exceeded" ? "no answer from the server within the time-out"
                                                             : message;
  case grpc::StatusCode::UNAVAILABLE: return "server " + server + " not reachable (" + message + ")";
  // gRPC's own word for it says nothing of who ended the call.
  case grpc::StatusCode::CANCELLED:
    return message.empty() || message == "CANCELLED" ? "the call to server " + server + " was cancelled"
                                                     : message;
  // The server's own words for these are "unauthenticated" and "permission
  // denied"; a TLS library may say more.
  case grpc::StatusCode::UNAUTHENTICATED:
    return message.rfind("unauthenticated", 0) == 0 ? message : "unauthenticated: " + message;
  case grpc::StatusCode::PERMISSION_DENIED:
    return message.rfind("permission denied", 0) == 0 ? message : "permission denied: " + message;
  default: return message;
  }
}

} // namespace korlink::remote
