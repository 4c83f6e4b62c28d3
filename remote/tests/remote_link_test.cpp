// Remote links in this process, through the entry points, against a
// korlink serve in a process of its own: leases between clients, queries
// shared by many, and a server or client that dies or stops.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "KorCon/KorLinkApi.h"
#include "LibraryClient.h"
#include "ServeProcess.h"
#include "korlink_remote/v2/link.grpc.pb.h"
#include "support/KorvaneSim.h"
#include "support/ProbeHome.h"

namespace korlink::test {
namespace {

namespace v2 = korlink_remote::v2;

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A server of one simulated instrument on a Unix socket of the test's own.
class TNilServer {
public:
  TNilServer()
  {
    TProbeHome::Write(FHome.XdgDir() + "/serve.prb", "NIL:\n");
    FServer = std::make_unique<TServeProcess>(
        "serve.prb", std::vector<std::string>{"--listen", (FHome.Root() / "run" / "serve.sock").string()});
  }
  TServeProcess& Process() { return *FServer; }
  std::string Line() const { return "REMOTE:" + FServer->Address(); }

private:
  TProbeHome FHome;
  std::unique_ptr<TServeProcess> FServer;
};

// A client of the server's link in a process of its own, for the test to kill.
class TFirstClient {
public:
  virtual ~TFirstClient() = default;
  virtual void Kill() = 0;
};

// `korlink shell` on the server's link, holding its lease while its input
// stays open.
class TShellClient final : public TFirstClient {
public:
  TShellClient(const std::string& line) : FHome(std::make_unique<TProbeHome>())
  {
    TProbeHome::Write(FHome->XdgDir() + "/client.prb", line + "\n");
    const std::string fifo = (FHome->Root() / "input").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo");
    // Held open for writing here, so the shell never sees its input end.
    FInput = std::make_unique<TFd>(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    const int input = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    const TFd inputEnd(input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {KorlinkProgram(), "--probe", "client.prb", "shell"};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TShellClient() override { Kill(); }
  TShellClient(const TShellClient&) = delete;
  TShellClient& operator=(const TShellClient&) = delete;

  void Kill() override
  {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }

private:
  std::unique_ptr<TProbeHome> FHome;
  std::unique_ptr<TFd> FInput;
  pid_t FPid = -1;
};

constexpr const char* NilLink = "NIL:QM001003:SIMULATE:TALVENOR";

// remote_lease_holder on the server's link: a client of its own lease
// stream, through gRPC itself, until it is killed.
class TLeaseHolder final : public TFirstClient {
public:
  explicit TLeaseHolder(const std::string& address)
  {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    FOut = std::make_unique<TFd>(out[0]);
    {
      const TFd writeEnd(out[1]);
      FProcess = std::make_unique<TChildProcess>(
          std::vector<std::string>{LEASE_HOLDER_PATH, address, NilLink}, writeEnd.Get());
    }
    if (ReadLine(FOut->Get()).rfind("held ", 0) != 0)
      throw std::runtime_error("remote_lease_holder did not hold the link");
  }
  void Kill() override { FProcess->Stop(SIGKILL); }

private:
  std::unique_ptr<TFd> FOut;
  std::unique_ptr<TChildProcess> FProcess;
};

std::unique_ptr<v2::LinkService::Stub> Stub(const std::string& address)
{
  return v2::LinkService::NewStub(grpc::CreateChannel(address, grpc::experimental::LocalCredentials(UDS)));
}

// Who holds the server's first link; "" when nobody does or it cannot tell.
std::string Holder(v2::LinkService::Stub& stub)
{
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  v2::ListReply reply;
  if (!stub.List(&context, v2::ListRequest(), &reply).ok() || reply.links().empty())
    return {};
  return reply.links(0).holder();
}

// However the first client held the link, its death frees it at once: the
// library's own client, and a bare client of the lease stream.
TEST(RemoteLease, SecondClientGetsTheLinkOnceTheFirstIsKilled)
{
  struct TCase {
    const char* What;
    std::function<std::unique_ptr<TFirstClient>(TNilServer&)> Start;
  };
  const std::vector<TCase> cases = {
      {"korlink shell", [](TNilServer& server) { return std::make_unique<TShellClient>(server.Line()); }},
      {"a bare client of the lease stream",
       [](TNilServer& server) { return std::make_unique<TLeaseHolder>(server.Process().Address()); }},
  };
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.What);
    TNilServer server;
    const auto stub = Stub(server.Process().Address());
    const std::unique_ptr<TFirstClient> first = row.Start(server);
    const Clock::time_point waiting = Clock::now();
    while (Holder(*stub).empty() && MsSince(waiting) < 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Holder(*stub).empty()) << "the first client took no lease";

    {
      TRemoteClient whole(server.Line());
      EXPECT_EQ(whole.Scan(), 0);
      EXPECT_NE(whole.Reasons().find("every link of the server is held"), std::string::npos)
          << whole.Reasons();
    }
    // The library has one manager per process: one client at a time.
    TRemoteClient named(server.Line() + "/" + NilLink);
    EXPECT_EQ(named.Scan(), 0);
    EXPECT_NE(named.Reasons().find("held by "), std::string::npos) << named.Reasons();

    first->Kill();
    const Clock::time_point killed = Clock::now();
    int32_t opened = 0;
    while ((opened = named.Scan()) == 0 && MsSince(killed) < 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(opened, 1) << named.Reasons();
    EXPECT_EQ(Ask(0, "?", 10, 1000), "\rQM001003\r");
  }
}

// Reads what a lease stream sends until it ends; its end.
grpc::Status LeaseEnd(grpc::ClientReaderWriter<v2::LeaseRequest, v2::LeaseEvent>& lease)
{
  v2::LeaseEvent event;
  while (lease.Read(&event)) {
  }
  return lease.Finish();
}

std::unique_ptr<grpc::ClientContext> LeaseContext()
{
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return context;
}

v2::LeaseRequest OpenRequest(const std::string& link)
{
  v2::LeaseRequest open;
  open.mutable_open()->set_link(link);
  return open;
}

TEST(RemoteLease, OneStreamKeepsALeaseUntilTheServerStops)
{
  TNilServer server;
  const auto stub = Stub(server.Process().Address());
  const auto keeping = LeaseContext();
  const auto lease = stub->Lease(keeping.get());
  ASSERT_TRUE(lease->Write(OpenRequest(NilLink)));
  v2::LeaseEvent opened;
  ASSERT_TRUE(lease->Read(&opened) && opened.has_opened()) << "the server did not give the link";
  EXPECT_EQ(opened.opened().link().name(), NilLink);

  v2::LeaseRequest command;
  command.mutable_command()->set_sequence(1);
  command.mutable_command()->set_text("?");
  struct TRefusal {
    const char* What;
    v2::LeaseRequest First;
    grpc::StatusCode Code;
  };
  for (const TRefusal& row :
       {TRefusal{"a second lease of the link", OpenRequest(NilLink), grpc::StatusCode::FAILED_PRECONDITION},
        TRefusal{"no such link", OpenRequest("NIL:QX999999:NOWHERE:NOBODY__"), grpc::StatusCode::NOT_FOUND},
        TRefusal{"a command before the link is named", command, grpc::StatusCode::INVALID_ARGUMENT}}) {
    SCOPED_TRACE(row.What);
    const auto context = LeaseContext();
    const auto refused = stub->Lease(context.get());
    (void)refused->Write(row.First);
    EXPECT_EQ(LeaseEnd(*refused).error_code(), row.Code);
  }
  // A refused stream's end is not the kept lease's end.
  EXPECT_FALSE(Holder(*stub).empty());

  EXPECT_EQ(server.Process().Stop(SIGTERM), 0) << server.Process().Errors();
  const grpc::Status ended = LeaseEnd(*lease);
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.error_message(), "the server is shutting down");
}

TEST(RemoteQuery, EightClientsEachGetTheirOwnReplies)
{
  TNilServer server;
  constexpr int Clients = 8, Queries = 1000;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([&, c] {
      const auto stub = Stub(server.Process().Address());
      for (int i = 0; i < Queries; ++i) {
        char value[3];
        std::snprintf(value, sizeof value, "%02x", (c * 37 + i) & 0xFF);
        v2::QueryRequest request;
        request.set_link("NIL:QM001003:SIMULATE:TALVENOR");
        // Index 0 selects the accumulator, which then holds the value printed.
        request.set_command("00@" + std::string(value) + "p");
        request.set_size(4);
        request.set_timeout_ms(5000);
        v2::QueryReply reply;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        if (!stub->Query(&context, request, &reply).ok())
          ++failed;
        else if (reply.data() != "\r" + std::string(value) + "\r")
          ++wrong;
      }
    });
  }
  for (std::thread& client : clients)
    client.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RemoteQuery, RefusedWhileAnotherClientHoldsALease)
{
  TNilServer server;
  TRemoteClient holder(server.Line());
  ASSERT_EQ(holder.Scan(), 1) << holder.Reasons();
  const auto stub = Stub(server.Process().Address());
  v2::QueryRequest request;
  request.set_link("NIL:QM001003:SIMULATE:TALVENOR");
  request.set_command("?");
  request.set_size(10);
  v2::QueryReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  const grpc::Status status = stub->Query(&context, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message().rfind("held by ", 0), 0u) << status.error_message();
  EXPECT_NE(status.error_message().find(" since "), std::string::npos) << status.error_message();
}

TEST(RemoteQuery, CommandWithANulByteIsRefusedWhole)
{
  TNilServer server;
  const auto stub = Stub(server.Process().Address());
  v2::QueryRequest request;
  request.set_link("NIL:QM001003:SIMULATE:TALVENOR");
  // Cut at the NUL, the instrument would get the first command alone.
  request.set_command(std::string("00@41p\0", 7) + "00@42p");
  request.set_size(4);
  request.set_timeout_ms(1000);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  v2::QueryReply reply;
  const grpc::Status refused = stub->Query(&context, request, &reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "a command cannot hold a NUL byte");
  EXPECT_TRUE(reply.data().empty());
}

bool QueryAs(v2::LinkService::Stub& stub, const std::string& client, const std::string& command)
{
  v2::QueryRequest request;
  request.set_link("NIL:QM001003:SIMULATE:TALVENOR");
  request.set_command(command);
  request.set_size(10);
  request.set_timeout_ms(1000);
  v2::QueryReply reply;
  grpc::ClientContext context;
  context.AddMetadata("korlink-client", client);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return stub.Query(&context, request, &reply).ok();
}

TEST(RemoteWatch, RecordsComeWithTheClientThatCausedThem)
{
  TNilServer server;
  const auto watching = Stub(server.Process().Address());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  v2::WatchRequest request;
  request.add_links("NIL:QM001003:SIMULATE:TALVENOR");
  const auto stream = watching->Watch(&context, request);
  std::atomic<bool> seen{false};
  std::vector<v2::WatchRecord> records;
  std::thread reader([&] {
    v2::WatchRecord record;
    while (!seen && stream->Read(&record)) {
      records.push_back(record);
      seen = record.record().find(R"("ev":"reply")") != std::string::npos;
    }
  });
  // Until the watch is in place, queries go unseen.
  const auto querying = Stub(server.Process().Address());
  const Clock::time_point start = Clock::now();
  while (!seen && MsSince(start) < 20000)
    ASSERT_TRUE(QueryAs(*querying, "watch-test", "?"));
  context.TryCancel();
  reader.join();
  ASSERT_TRUE(seen.load());
  bool command = false;
  for (const v2::WatchRecord& record : records) {
    EXPECT_EQ(record.client(), "owner (watch-test)") << record.record();
    command = command || record.record().find(R"("ev":"command")") != std::string::npos;
  }
  EXPECT_TRUE(command);
}

TEST(RemoteWatch, WatcherThatStopsReadingIsDropped)
{
  TNilServer server;
  const auto watching = Stub(server.Process().Address());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  const auto stream = watching->Watch(&context, v2::WatchRequest());
  // Nothing is read from the stream while the records pile up.
  const auto querying = Stub(server.Process().Address());
  const Clock::time_point start = Clock::now();
  bool dropped = false;
  for (int i = 0; i < 20000 && !dropped && MsSince(start) < 60000; ++i) {
    ASSERT_TRUE(QueryAs(*querying, "busy", "?"));
    dropped = server.Process().Errors().find("dropped the watch") != std::string::npos;
  }
  EXPECT_TRUE(dropped) << server.Process().Errors();
  // The server still serves everyone else.
  EXPECT_TRUE(QueryAs(*querying, "busy", "?"));
  v2::WatchRecord record;
  while (stream->Read(&record)) {
  }
  EXPECT_FALSE(stream->Finish().ok());
}

// Watches stay open, each in a server thread: one client opening many must
// leave the threads other clients' calls need.
TEST(RemoteWatch, ManyWatchesOfOneClientLeaveOtherCallsServed)
{
  constexpr int Watches = 200;
  TNilServer server;
  const auto watching = Stub(server.Process().Address());
  grpc::CompletionQueue queue;
  struct TWatch {
    grpc::ClientContext Context;
    grpc::Status Status;
    std::unique_ptr<grpc::ClientAsyncReader<v2::WatchRecord>> Reader;
  };
  std::vector<std::unique_ptr<TWatch>> watches;
  for (int i = 0; i < Watches; ++i) {
    auto watch = std::make_unique<TWatch>();
    watch->Context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    watch->Reader = watching->AsyncWatch(&watch->Context, v2::WatchRequest(), &queue, nullptr);
    // Tagged with its index; the start's completion has no tag.
    watch->Reader->Finish(&watch->Status, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
    watches.push_back(std::move(watch));
  }
  // Those refused end at once; the wait is a hang guard, long enough for a
  // loaded machine, and ends early once every refused one has.
  int ended = 0;
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(20);
  for (void* tag = nullptr; ended < Watches - 4;) {
    bool ok = false;
    if (queue.AsyncNext(&tag, &ok, until) != grpc::CompletionQueue::GOT_EVENT)
      break;
    if (tag != nullptr) {
      ++ended;
      EXPECT_EQ(watches[static_cast<std::size_t>(reinterpret_cast<intptr_t>(tag) - 1)]->Status.error_code(),
                grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  EXPECT_EQ(ended, Watches - 4);
  const auto querying = Stub(server.Process().Address());
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(QueryAs(*querying, "other", "?"));
  {
    TRemoteClient holder(server.Line());
    ASSERT_EQ(holder.Scan(), 1) << holder.Reasons();
    EXPECT_EQ(Ask(0, "?", 10, 1000), "\rQM001003\r");
  }
  for (const auto& watch : watches)
    watch->Context.TryCancel();
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

TEST(RemoteFaults, KilledServerBreaksTheLinkWithinItsTimeOut)
{
  TNilServer server;
  TRemoteClient client(server.Line());
  ASSERT_EQ(client.Scan(), 1) << client.Reasons();
  ASSERT_EQ(Ask(0, "?", 10, 1000), "\rQM001003\r");
  // A read that waits for more than the instrument sends, while the server dies.
  LinkCommand(0, "?", 0);
  std::atomic<bool> reading{false};
  std::thread killer([&] {
    while (!reading.load())
      std::this_thread::yield();
    server.Process().Signal(SIGKILL);
  });
  const Clock::time_point start = Clock::now();
  std::string reply(20, '\0');
  reading = true;
  const bool received = LinkReceive(0, reply.data(), 20, 3000);
  killer.join();
  EXPECT_FALSE(received);
  EXPECT_LT(MsSince(start), 3000 + 2000);
  EXPECT_EQ(Ask(0, "?", 10, 500), "");
  const std::string fault = LinkFault(0);
  EXPECT_TRUE(fault.find("leBroken") != std::string::npos || fault.find("not reachable") != std::string::npos)
      << fault;
}

// The call's deadline is the time-out plus an allowance, which must not wrap.
TEST(RemoteLink, ReceiveWithoutATimeLimitGetsItsReply)
{
  TNilServer server;
  TRemoteClient client(server.Line());
  ASSERT_EQ(client.Scan(), 1) << client.Reasons();
  EXPECT_EQ(Ask(0, "?", 10, std::numeric_limits<int32_t>::max()), "\rQM001003\r") << LinkFault(0);
}

TEST(RemoteFaults, StoppedServerTimesOutWithinTheTimeOut)
{
  TNilServer server;
  TRemoteClient client(server.Line());
  ASSERT_EQ(client.Scan(), 1) << client.Reasons();
  ASSERT_EQ(Ask(0, "?", 10, 1000), "\rQM001003\r");
  ASSERT_TRUE(server.Process().Pause());
  const Clock::time_point start = Clock::now();
  std::string reply(10, '\0');
  LinkCommand(0, "?", 0);
  const bool received = LinkReceive(0, reply.data(), 10, 300);
  const int64_t took = MsSince(start);
  server.Process().Signal(SIGCONT);
  EXPECT_FALSE(received);
  // The command's call waits the link's time-out and the call allowance; the
  // read then fails at once or after its own.
  EXPECT_LT(took, 10000);
  EXPECT_NE(LinkFault(0).find("leTimeOut"), std::string::npos);
  // The server goes on with the command once it runs again; its reply is
  // no reply to the next one.
  EXPECT_EQ(Ask(0, "00@17p", 4, 2000), "\r17\r") << LinkFault(0);
}

std::size_t Entries(const char* directory)
{
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
    ++count;
  return count;
}

// Closing many remote links waits for no server, and leaves none of the
// client's threads and descriptors behind once gRPC has let go of them,
// round after round, also when the server was killed while in use. (gRPC
// keeps two descriptors of its poller from its first use to the process's
// end: the count starts after a first round.)
TEST(RemoteFaults, ClosingLeavesNoThreadsOrDescriptorsBehind)
{
  constexpr int Links = 8;
  TProbeHome home;
  std::string lines;
  for (int i = 0; i < Links; ++i)
    lines += "NIL:QM00100" + std::to_string(i) + ":SIMULATE:TALVENOR\n";
  TProbeHome::Write(home.XdgDir() + "/serve.prb", lines);
  const std::string socket = (home.Root() / "run" / "serve.sock").string();
  // ThreadSanitizer's runtime starts a thread of its own beside a process's
  // second one: counted from then on.
  std::thread([] {}).join();
  const std::size_t threads = Entries("/proc/self/task");
  std::optional<std::size_t> descriptors;
  for (const bool killed : {false, false, true, false, true}) {
    SCOPED_TRACE(killed ? "server killed while in use" : "server running");
    // One server process at a time, whose pipes the test holds while it counts.
    auto server = std::make_unique<TServeProcess>(home.XdgDir() + "/serve.prb",
                                                  std::vector<std::string>{"--listen", socket});
    {
      TRemoteClient client("REMOTE:" + server->Address());
      ASSERT_EQ(client.Scan(), Links) << client.Reasons();
      for (int32_t i = 0; i < Links; ++i)
        LinkCommand(i, "?", 0);
      if (killed)
        server->Stop(SIGKILL);
    }
    // gRPC ends its own threads after its last channel went, in a thread of
    // its own: a state to wait for, with a hang guard.
    const Clock::time_point start = Clock::now();
    const auto left = [&] {
      return Entries("/proc/self/task") > threads || (descriptors && Entries("/proc/self/fd") > *descriptors);
    };
    while (left() && MsSince(start) < 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(Entries("/proc/self/task"), threads);
    if (descriptors) {
      EXPECT_LE(Entries("/proc/self/fd"), *descriptors);
    } else {
      descriptors = Entries("/proc/self/fd");
    }
  }
}

} // namespace
} // namespace korlink::test
