#pragma once
// The link service's generated code, under the short name this code uses.
#include "korlink_remote/v2/link.grpc.pb.h"

namespace korlink::remote {
namespace v2 = ::korlink_remote::v2;
}
