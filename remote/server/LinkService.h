#pragma once
// The link server's calls on the links this process opened, through the
// library's entry points. Each link is used by one client at a time: a lease
// keeps it for one stream, and queries take turns on it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LinkProto.h"
#include "server/CallQuota.h"
#include "server/CallerIdentity.h"
#include "server/LeaseTable.h"
#include "server/WatchHub.h"

namespace korlink::remote {

class TLeaseStream;

// A name from outside, fit for a log line and a message.
std::string Printable(const std::string& text);

class TLinkService final : public v2::LinkService::WithCallbackMethod_Lease<v2::LinkService::Service> {
public:
  using TClock = std::chrono::steady_clock;

  // Serves the links open now; the list must not change while it serves.
  explicit TLinkService(TCallerRules rules);
  ~TLinkService() override;

  grpc::Status List(grpc::ServerContext* context, const v2::ListRequest* request,
                    v2::ListReply* reply) override;
  // Served on gRPC's callback threads, each lease's link work on a thread of
  // the lease's own (LeaseStream.h).
  grpc::ServerBidiReactor<v2::LeaseRequest, v2::LeaseEvent>*
  Lease(grpc::CallbackServerContext* context) override;
  grpc::Status Query(grpc::ServerContext* context, const v2::QueryRequest* request,
                     v2::QueryReply* reply) override;
  // Streams until the client cancels, the server shuts down, or the client
  // stops reading and its queue overflows (RESOURCE_EXHAUSTED).
  grpc::Status Watch(grpc::ServerContext* context, const v2::WatchRequest* request,
                     grpc::ServerWriter<v2::WatchRecord>* writer) override;

  // At shutdown, first: ends every lease's stream, so that the server's
  // shutdown does not wait for clients to let go.
  void EndLeases();
  // At shutdown, last, once every call is done: no client holds anything
  // any more, and the streams' threads are gone.
  void ReleaseAll();

  // For the lease streams.
  // The one check of a lease stream's caller, who must be one who may
  // command: OK with `caller` filled, or the refusal.
  grpc::Status IdentifyHolder(const grpc::ServerContextBase& context, TCaller& caller);
  // The index of the link named `name`, or -1.
  int32_t IndexOf(const std::string& name) const;
  // How many links it serves.
  std::size_t LinkCount() const { return FNames.size(); }
  v2::LinkInfo Info(int32_t index);
  int32_t TimeoutOf(int32_t index) const { return FTimeouts[static_cast<std::size_t>(index)]; }
  // Gives link `index` to `caller` once nobody else uses it and the line is
  // quiet: OK with the new lease's id in `lease`, or the refusal.
  grpc::Status BeginLease(int32_t index, const TCaller& caller, std::string& lease);
  // The lease's stream is done with the link.
  void EndLease(int32_t index, const std::string& lease);
  // Settle's discarding alone, whatever the link's state, until `limit`.
  bool Quieten(int32_t index, TClock::time_point limit);
  // How long a link is given to go quiet.
  TClock::duration SettleTime(int32_t index) const;
  std::string NotQuietWords(int32_t index) const;
  // A stream is done: gRPC is through with it. `worker` is its thread when
  // that still runs (it is the caller), to be joined later.
  void Forget(TLeaseStream* stream, std::thread worker);

private:
  // The link's turn, taken before a deadline or not at all.
  class TTurn {
  public:
    bool TakeFor(TClock::duration wait);
    void Give();
    // Whether the link's last user may have left bytes on it, answered or
    // still on their way; only the turn's holder reads or writes it.
    bool Unsettled = false;

  private:
    std::mutex FGuard;
    std::condition_variable FFree;
    bool FTaken = false; // guarded
  };
  // Holds a link's turn while it lives, when it got it.
  class THeldTurn {
  public:
    THeldTurn(TTurn& turn, TClock::duration wait) : FTurn(turn), FHeld(turn.TakeFor(wait)) {}
    ~THeldTurn()
    {
      if (FHeld)
        FTurn.Give();
    }
    THeldTurn(const THeldTurn&) = delete;
    THeldTurn& operator=(const THeldTurn&) = delete;
    bool Held() const { return FHeld; }

  private:
    TTurn& FTurn;
    bool FHeld;
  };
  // With the link's turn, before a new user has it: discards what waits on
  // link `index`, what arrives after, and the faults its last user met, until
  // the line has been quiet for the link's time-out, as after an echo
  // failure. False when it still talks once `limit` comes.
  bool Settle(int32_t index, TClock::time_point limit);
  grpc::Status NotQuiet(int32_t index) const;

  TCallerIdentity FCallers;
  std::vector<std::string> FNames;
  std::vector<int32_t> FTimeouts;
  TLeaseTable FLeases;
  std::vector<std::unique_ptr<TTurn>> FLinkTurns;
  TWatchHub FWatchHub;
  // A watch keeps a server thread for as long as it is open: a quarter of
  // the threads at most, and a few for each caller, so that watches never
  // take the threads other calls need.
  TCallQuota FWatches{16, 4};
  // Lease streams take no server thread while idle, but each holds memory
  // and, once it asks for a link, a thread of its own: a client gets as many
  // as there are links, and a few more for streams on their way out.
  TCallQuota FLeaseStreams;
  // Never held while a stream is called: a stream may end, and come back
  // here, from within any of its calls.
  std::mutex FStreamsGuard;
  std::map<TLeaseStream*, std::shared_ptr<TLeaseStream>> FStreams; // guarded
  bool FEnding = false;                                            // guarded
  // Threads of streams done, ending by themselves; joined by the next stream
  // to be done and by the destructor.
  std::vector<std::thread> FEndingWorkers; // guarded
};

} // namespace korlink::remote
