// Feeds arbitrary requests to the link server's handlers, below gRPC: the
// request -> caller -> lease -> link layer that every call goes through, on
// two simulated instruments of a server that asks for tokens. The first byte
// picks the call, the second the caller (the client holding a lease on the
// first link, another client that claims the holder's name, a read-only
// client, one without a token, one with a wrong token); the rest is the
// request's protobuf encoding, or for the lease stream's commands a run of
// messages, each after a byte of its length. Asserts that no call crashes;
// that a client without a known token is refused as unauthenticated, and a
// read-only one as not permitted to command or lease; that nobody leases or
// queries the held link; that a reply never holds more bytes than were asked
// for; and that the lease's events name only commands it was given, each
// said to be written once, in order, with faults of known codes.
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
#include "platform/AsciiCase.h"
#include "server/LeaseLink.h"
#include "server/LinkService.h"
#include "server/TokenFile.h"

namespace {

using namespace korlink::remote;
namespace v2 = korlink_remote::v2;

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
    TCallContext context(Callers[0]);
    TCaller holder;
    Check(Service->IdentifyHolder(*context.Get(), holder).ok());
    Check(Service->BeginLease(0, holder, Lease).ok());
    Held = std::make_unique<TLeaseLink>(*Service, 0,
                                        [this](v2::LeaseEvent event) { Events.push_back(std::move(event)); });
  }

  TProbeDir Home;
  std::unique_ptr<TLinkService> Service;
  std::string Lease;
  // The holder's lease on the first link, as its stream drives it.
  std::unique_ptr<TLeaseLink> Held;
  std::vector<v2::LeaseEvent> Events;
};

TFixture& Fixture()
{
  static TFixture fixture;
  return fixture;
}

// Keeps each execution short: a time-out of a few milliseconds at most, and
// commands wrapped at most twice.
void Bound(v2::QueryRequest& request)
{
  request.set_timeout_ms(request.timeout_ms() % 5);
  request.set_layer(request.layer() % 3);
}

// Half the inputs that name a link name one that is served, so the link
// layer is reached; whether the request names the held link.
template <typename TRequest> bool UseLink(TRequest& request, uint8_t choice)
{
  if ((choice & 0x10) != 0)
    request.set_link(LinkNames[(choice & 0x20) != 0 ? 1 : 0]);
  return korlink::SameTextAscii(request.link(), LinkNames[0]);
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

// The lease's commands, as a run of messages each after a byte of its
// length; what does not parse ends the run.
std::vector<v2::LinkCommand> Commands(const uint8_t* data, std::size_t size)
{
  std::vector<v2::LinkCommand> commands;
  while (size > 0) {
    const std::size_t length = std::min<std::size_t>(data[0], size - 1);
    v2::LeaseRequest request;
    if (!request.ParseFromArray(data + 1, static_cast<int>(length)) || !request.has_command())
      break;
    v2::LinkCommand& command = *request.mutable_command();
    command.set_layer(command.layer() % 3);
    // Settling waits out the line's quiet time, far too long for a fuzzer's
    // run: the tests of hand-over cover it.
    command.set_settle_first(false);
    commands.push_back(std::move(command));
    data += length + 1;
    size -= length + 1;
  }
  return commands;
}

void CheckFaultCode(int32_t code)
{
  Check(code >= korlink::leOK && code <= korlink::leBroken);
}

// The highest sequence the held lease was given so far.
uint64_t LastSequence = 0;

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
  TLinkService& service = *fixture.Service;
  const uint8_t choice = data[0];
  const TFuzzCaller& caller = Callers[data[1] % std::size(Callers)];
  const void* body = data + 2;
  const int length = static_cast<int>(size - 2);
  TCallContext context(caller);
  switch (choice % 4) {
  case 0: {
    v2::ListRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    v2::ListReply reply;
    const grpc::Status status = service.List(context.Get(), &request, &reply);
    CheckRefusals(caller, status, false);
    if (status.ok())
      Check(reply.links_size() == 2 && !reply.links(0).holder().empty() && reply.links(1).holder().empty());
    break;
  }
  case 1: {
    v2::QueryRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    Bound(request);
    const bool heldLink = UseLink(request, choice);
    v2::QueryReply reply;
    const grpc::Status status = service.Query(context.Get(), &request, &reply);
    CheckRefusals(caller, status, true);
    if (heldLink)
      Check(!status.ok());
    Check(reply.data().size() <= Asked(request.size()));
    for (const v2::Fault& fault : reply.faults())
      CheckFaultCode(fault.code());
    break;
  }
  case 2: {
    // The first message of a lease stream. Only the held link is asked
    // for: a free one would first wait for its line to go quiet.
    v2::LeaseRequest request;
    if (!request.ParseFromArray(body, length))
      return 0;
    TCaller who;
    const grpc::Status status = service.IdentifyHolder(*context.Get(), who);
    CheckRefusals(caller, status, true);
    if (!status.ok() || !request.has_open())
      break;
    const int32_t index = service.IndexOf(request.open().link());
    if (index == 0 || (choice & 0x10) != 0) {
      std::string lease;
      Check(service.BeginLease(0, who, lease).error_code() == grpc::StatusCode::FAILED_PRECONDITION);
    }
    break;
  }
  default: {
    // Commands on the holder's lease, and what the link gives back.
    const std::vector<v2::LinkCommand> commands = Commands(data + 2, size - 2);
    fixture.Events.clear();
    uint64_t highest = 0;
    for (const v2::LinkCommand& command : commands) {
      fixture.Held->Write(command);
      highest = std::max(highest, command.sequence());
    }
    (void)fixture.Held->Forward();
    std::size_t written = 0;
    for (const v2::LeaseEvent& event : fixture.Events) {
      switch (event.event_case()) {
      case v2::LeaseEvent::kWritten:
        Check(written < commands.size() && event.written() == commands[written].sequence());
        ++written;
        break;
      case v2::LeaseEvent::kReply: Check(event.reply().after() <= std::max(highest, LastSequence)); break;
      case v2::LeaseEvent::kFault: CheckFaultCode(event.fault().code()); break;
      default: Check(false);
      }
    }
    Check(written == commands.size());
    LastSequence = std::max(LastSequence, highest);
    break;
  }
  }
  return 0;
}
