// Feeds arbitrary requests to the link server's handlers, below gRPC: the
// request -> caller -> lease -> link layer that every call goes through, on
// two simulated instruments of a server that asks for tokens. The first byte
// picks the call, the second the caller (the client holding a lease on the
// first link, another client that claims the holder's name, a read-only
// client, one without a token, one with a wrong token); the rest is the
// request's protobuf encoding. Asserts that no call crashes; that a client
// without a known token is refused as unauthenticated, and a read-only one
// as not permitted to command; that no client but the holder uses, renews or
// releases the held lease, or acquires the held link; that nobody queries
// the held link; and that a reply never holds more bytes than were asked
// for.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/server_context.h>
#include <grpcpp/test/server_context_test_spouse.h>

#include "KorCon/KorLinkApi.h"
#include "server/LinkService.h"
#include "server/TokenFile.h"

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

const char* const AliceToken = "alice-fuzz-token";
const char* const BobToken = "bob-fuzz-token";
const char* const ReaderToken = "reader-fuzz-token";

struct TFuzzCaller {
  const char* Claimed;
  const char* Token; // nullptr: none presented
  bool Known;        // its token is in the server's file
  bool ReadOnly;
  bool Holder; // holds the lease on the first link
};

const TFuzzCaller Callers[] = {
    {"fuzz holder", AliceToken, true, false, true},
    // The name a client claims is a label; its token says who it is.
    {"fuzz holder", BobToken, true, false, false},
    {"fuzz reader", ReaderToken, true, true, false},
    {"fuzz stranger", nullptr, false, false, false},
    {"fuzz guesser", "not-a-token", false, false, false},
};

// A configuration home of the fuzzer's own, with the probe file and the
// server's token file, removed at exit.
class TProbeDir {
public:
  TProbeDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "korlink-remote-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr);
    FRoot = pattern;
    std::filesystem::create_directories(FRoot / "korvane");
    std::ofstream(FRoot / "korvane" / "fuzz.prb") << "NIL:\nNIL:QN000120:BENCH-02:NORDLAB_\n";
    std::ofstream(Tokens()) << "alice:" << Sha256Hex(AliceToken) << "\nbob:" << Sha256Hex(BobToken)
                            << "\nreader:" << Sha256Hex(ReaderToken) << "\n";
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

  std::string Tokens() const { return (FRoot / "tokens").string(); }

private:
  std::filesystem::path FRoot;
};

// A call's context as gRPC would hand it over, with the caller's name and
// token in its metadata.
class TCallContext {
public:
  explicit TCallContext(const TFuzzCaller& caller) : FSpouse(&FContext)
  {
    FSpouse.AddClientMetadata("korlink-client", caller.Claimed);
    if (caller.Token != nullptr)
      FSpouse.AddClientMetadata("authorization", std::string("Bearer ") + caller.Token);
  }
  grpc::ServerContext* Get() { return &FContext; }

private:
  grpc::ServerContext FContext;
  grpc::testing::ServerContextTestSpouse FSpouse;
};

// The two links, served, with the holder's lease on the first held all along.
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
    TCallerRules rules;
    rules.Tokens = TTokenFile::Read(Home.Tokens());
    rules.RequireToken = true;
    rules.ReadOnly = {"reader"};
    Service = std::make_unique<TLinkService>(std::move(rules));
    v1::AcquireRequest acquire;
    acquire.set_link(LinkNames[0]);
    acquire.set_lease_ms(600000);
    v1::Lease lease;
    TCallContext context(Callers[0]);
    Check(Service->Acquire(context.Get(), &acquire, &lease).ok());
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
  TCallContext context(Callers[0]);
  Check(fixture.Service->Renew(context.Get(), &request, &lease).ok());
}

// Keeps each execution short: a time-out of a few milliseconds at most, and
// commands wrapped at most twice.
template <typename TRequest> void Bound(TRequest& request)
{
  request.set_timeout_ms(request.timeout_ms() % 5);
  request.set_layer(request.layer() % 3);
}

// Half the inputs that name a lease use the one held, so the link layer is
// reached; whether the request names it.
template <typename TRequest> bool UseLease(TRequest& request, uint8_t choice)
{
  if ((choice & 0x10) != 0)
    request.set_lease(Fixture().Lease);
  return request.lease() == Fixture().Lease;
}

// Half the inputs that name a link name one that is served, so the link
// layer is reached; whether the request names the held link.
template <typename TRequest> bool UseLink(TRequest& request, uint8_t choice)
{
  if ((choice & 0x10) != 0)
    request.set_link(LinkNames[(choice & 0x20) != 0 ? 1 : 0]);
  return ::strcasecmp(request.link().c_str(), LinkNames[0]) == 0 &&
         request.link().size() == std::char_traits<char>::length(LinkNames[0]);
}

// What every call owes the caller, whatever it asked: strangers are
// unauthenticated, and a read-only client may not command.
void CheckRefusals(const TFuzzCaller& caller, const grpc::Status& status, bool commands)
{
  if (!caller.Known)
    Check(status.error_code() == grpc::StatusCode::UNAUTHENTICATED);
  else if (caller.ReadOnly && commands)
    Check(status.error_code() == grpc::StatusCode::PERMISSION_DENIED);
}

// A call on the held lease succeeds for its holder alone.
void CheckLeaseUse(const TFuzzCaller& caller, const grpc::Status& status, bool heldLease)
{
  if (!caller.Holder || !heldLease)
    Check(!status.ok());
}

std::size_t Asked(int32_t size)
{
  return static_cast<std::size_t>(std::max(size, 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2)
    return 0;
  TFixture& fixture = Fixture();
  KeepLease(fixture);
  TLinkService& service = *fixture.Service;
  const uint8_t choice = data[0];
  const TFuzzCaller& caller = Callers[data[1] % std::size(Callers)];
  const void* body = data + 2;
  const int length = static_cast<int>(size - 2);
  TCallContext context(caller);
  switch (choice % 6) {
  case 0: {
    v1::CommandRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    request.set_layer(request.layer() % 3);
    const bool held = UseLease(request, choice);
    v1::CommandReply reply;
    const grpc::Status status = service.Command(context.Get(), &request, &reply);
    CheckRefusals(caller, status, true);
    CheckLeaseUse(caller, status, held);
    break;
  }
  case 1: {
    v1::ReceiveRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    request.set_timeout_ms(request.timeout_ms() % 5);
    const bool held = UseLease(request, choice);
    v1::ReceiveReply reply;
    const grpc::Status status = service.Receive(context.Get(), &request, &reply);
    CheckRefusals(caller, status, false);
    CheckLeaseUse(caller, status, held);
    Check(reply.data().size() <= Asked(request.size()));
    break;
  }
  case 2: {
    v1::LeaseRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    const bool held = UseLease(request, choice);
    v1::AvailableReply reply;
    const grpc::Status status = service.Available(context.Get(), &request, &reply);
    CheckRefusals(caller, status, false);
    CheckLeaseUse(caller, status, held);
    break;
  }
  case 3: {
    v1::QueryRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    Bound(request);
    const bool heldLink = UseLink(request, choice);
    v1::QueryReply reply;
    const grpc::Status status = service.Query(context.Get(), &request, &reply);
    CheckRefusals(caller, status, true);
    if (heldLink)
      Check(!status.ok());
    Check(reply.data().size() <= Asked(request.size()));
    break;
  }
  case 4: {
    // Leases taken here are given back at once, so the held one stays the
    // only one.
    v1::AcquireRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    const bool heldLink = UseLink(request, choice);
    v1::Lease lease;
    const grpc::Status status = service.Acquire(context.Get(), &request, &lease);
    CheckRefusals(caller, status, true);
    if (heldLink)
      Check(status.error_code() == grpc::StatusCode::FAILED_PRECONDITION || !caller.Known || caller.ReadOnly);
    if (status.ok()) {
      v1::LeaseRequest release;
      release.set_lease(lease.id());
      v1::ReleaseReply released;
      TCallContext again(caller);
      Check(service.Release(again.Get(), &release, &released).ok());
    }
    break;
  }
  default: {
    // The holder renews (releasing the held lease is not for the fuzzer);
    // every other client tries to release, which must fail, as the held
    // lease is the only one.
    v1::LeaseRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    const bool held = UseLease(request, choice);
    grpc::Status status;
    if (caller.Holder) {
      v1::Lease lease;
      status = service.Renew(context.Get(), &request, &lease);
      Check(status.ok() == held);
    } else {
      v1::ReleaseReply released;
      status = service.Release(context.Get(), &request, &released);
      Check(!status.ok());
    }
    CheckRefusals(caller, status, false);
    break;
  }
  }
  return 0;
}
