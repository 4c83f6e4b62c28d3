// Feeds arbitrary requests to the link server's handlers, below gRPC: the
// request -> lease -> link layer that every call goes through, on two
// simulated instruments. The first byte picks the call; the rest is the
// request's protobuf encoding. Asserts that no call crashes, that a call on
// a lease this client does not hold is refused, and that a reply never
// holds more bytes than were asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/server_context.h>

#include "KorCon/KorLinkApi.h"
#include "server/LinkService.h"

namespace {

using namespace korlink::remote;
namespace v1 = korlink::v1;

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

// The served links, in probe-file order.
const char* const LinkNames[] = {"NIL:QM001003:SIMULATE:TALVENOR", "NIL:QN000120:BENCH-02:NORDLAB_"};

// A configuration home of the fuzzer's own, removed at exit.
class TProbeDir {
public:
  TProbeDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "korlink-remote-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr);
    FRoot = pattern;
    std::filesystem::create_directories(FRoot / "korvane");
    std::ofstream(FRoot / "korvane" / "fuzz.prb") << "NIL:\nNIL:QN000120:BENCH-02:NORDLAB_\n";
    ::setenv("XDG_CONFIG_HOME", FRoot.c_str(), 1);
    ::setenv("HOME", FRoot.c_str(), 1);
    ::unsetenv("KORLINK_TRACE");
    ::unsetenv("KORLINK_LOG");
  }
  ~TProbeDir()
  {
    std::error_code ignored;
    std::filesystem::remove_all(FRoot, ignored);
  }
  TProbeDir(const TProbeDir&) = delete;
  TProbeDir& operator=(const TProbeDir&) = delete;

private:
  std::filesystem::path FRoot;
};

// The two links, served, with a lease on the first held all along.
struct TFixture {
  TFixture()
  {
    // Requests whose strings are not UTF-8 are refused by the parser, which
    // would log each one.
    google::protobuf::SetLogHandler(nullptr);
    korlink::LinkInit();
    korlink::LinkLoadProbe("fuzz.prb");
    korlink::LinkScan(100);
    Check(korlink::LinkAvailable(-1) == 2);
    Service = std::make_unique<TLinkService>(TServiceAccess{});
    v1::AcquireRequest acquire;
    acquire.set_link(LinkNames[0]);
    acquire.set_lease_ms(600000);
    v1::Lease lease;
    grpc::ServerContext context;
    Check(Service->Acquire(&context, &acquire, &lease).ok());
    Lease = lease.id();
  }

  TProbeDir Home;
  std::unique_ptr<TLinkService> Service;
  std::string Lease;
};

TFixture& Fixture()
{
  static TFixture fixture;
  return fixture;
}

// A run of a million inputs outlasts the longest lease: keep it held.
void KeepLease(TFixture& fixture)
{
  v1::LeaseRequest request;
  request.set_lease(fixture.Lease);
  v1::Lease lease;
  grpc::ServerContext context;
  Check(fixture.Service->Renew(&context, &request, &lease).ok());
}

// Keeps each execution short: a time-out of a few milliseconds at most, and
// commands wrapped at most twice.
template <typename TRequest> void Bound(TRequest& request)
{
  request.set_timeout_ms(request.timeout_ms() % 5);
  request.set_layer(request.layer() % 3);
}

// Half the inputs that name a lease use the one held, so the link layer is
// reached; the others must be refused.
template <typename TRequest> bool UseLease(TRequest& request, uint8_t choice)
{
  const bool held = (choice & 0x10) != 0;
  if (held)
    request.set_lease(Fixture().Lease);
  return held || request.lease() == Fixture().Lease;
}

// Half the inputs that name a link name one that is served, so the link
// layer is reached; the others are mostly refused as unknown.
template <typename TRequest> void UseLink(TRequest& request, uint8_t choice)
{
  if ((choice & 0x10) != 0)
    request.set_link(LinkNames[(choice & 0x20) != 0 ? 1 : 0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  TFixture& fixture = Fixture();
  KeepLease(fixture);
  TLinkService& service = *fixture.Service;
  const uint8_t choice = data[0];
  const void* body = data + 1;
  const int length = static_cast<int>(size - 1);
  grpc::ServerContext context;
  switch (choice % 6) {
  case 0: {
    v1::CommandRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    request.set_layer(request.layer() % 3);
    const bool held = UseLease(request, choice);
    v1::CommandReply reply;
    const grpc::Status status = service.Command(&context, &request, &reply);
    Check(held || !status.ok());
    break;
  }
  case 1: {
    v1::ReceiveRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    request.set_timeout_ms(request.timeout_ms() % 5);
    const bool held = UseLease(request, choice);
    v1::ReceiveReply reply;
    const grpc::Status status = service.Receive(&context, &request, &reply);
    Check(held || !status.ok());
    Check(reply.data().size() <= static_cast<std::size_t>(std::max(request.size(), 0)));
    break;
  }
  case 2: {
    v1::LeaseRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    const bool held = UseLease(request, choice);
    v1::AvailableReply reply;
    Check(held || !service.Available(&context, &request, &reply).ok());
    break;
  }
  case 3: {
    v1::QueryRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    Bound(request);
    UseLink(request, choice);
    v1::QueryReply reply;
    (void)service.Query(&context, &request, &reply);
    Check(reply.data().size() <= static_cast<std::size_t>(std::max(request.size(), 0)));
    break;
  }
  case 4: {
    // Leases taken here are given back at once, so the held one stays held.
    v1::AcquireRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    UseLink(request, choice);
    v1::Lease lease;
    if (service.Acquire(&context, &request, &lease).ok()) {
      v1::LeaseRequest release;
      release.set_lease(lease.id());
      v1::ReleaseReply released;
      Check(service.Release(&context, &release, &released).ok());
    }
    break;
  }
  default: {
    v1::LeaseRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    // Renewing is harmless; releasing the held lease is not for the fuzzer.
    v1::Lease lease;
    (void)service.Renew(&context, &request, &lease);
    break;
  }
  }
  return 0;
}
