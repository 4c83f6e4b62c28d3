#pragma once
// The link server's calls on the links this process opened, through the
// library's entry points. Each link is used by one call at a time; a lease
// keeps it for one client, and queries take turns on it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korlink/v1/link.grpc.pb.h"
#include "server/CallQuota.h"
#include "server/CallerIdentity.h"
#include "server/HoldCalls.h"
#include "server/LeaseTable.h"
#include "server/WatchHub.h"

namespace korlink::remote {

class TLinkService final : public v1::LinkService::Service {
public:
  // Serves the links open now; the list must not change while it serves.
  explicit TLinkService(TCallerRules rules);

  grpc::Status List(grpc::ServerContext* context, const v1::ListRequest* request,
                    v1::ListReply* reply) override;
  grpc::Status Acquire(grpc::ServerContext* context, const v1::AcquireRequest* request,
                       v1::Lease* reply) override;
  grpc::Status Renew(grpc::ServerContext* context, const v1::LeaseRequest* request,
                     v1::Lease* reply) override;
  grpc::Status Release(grpc::ServerContext* context, const v1::LeaseRequest* request,
                       v1::ReleaseReply* reply) override;
  // Lasts until the client ends it or goes, or the server shuts down.
  grpc::Status Hold(grpc::ServerContext* context, const v1::LeaseRequest* request,
                    grpc::ServerWriter<v1::HoldReply>* writer) override;
  grpc::Status Command(grpc::ServerContext* context, const v1::CommandRequest* request,
                       v1::CommandReply* reply) override;
  grpc::Status Available(grpc::ServerContext* context, const v1::LeaseRequest* request,
                         v1::AvailableReply* reply) override;
  grpc::Status Receive(grpc::ServerContext* context, const v1::ReceiveRequest* request,
                       v1::ReceiveReply* reply) override;
  grpc::Status Query(grpc::ServerContext* context, const v1::QueryRequest* request,
                     v1::QueryReply* reply) override;
  // Streams until the client cancels, the server shuts down, or the client
  // stops reading and its queue overflows (RESOURCE_EXHAUSTED).
  grpc::Status Watch(grpc::ServerContext* context, const v1::WatchRequest* request,
                     grpc::ServerWriter<v1::WatchRecord>* writer) override;

  // The links served: each may have one Hold call waiting in a thread.
  std::size_t LinkCount() const { return FNames.size(); }
  // At shutdown, first: ends the calls that keep leases, so that the
  // server's shutdown does not wait for them.
  void EndHolds() { FHoldCalls.EndAll(); }
  // At shutdown, last: no client holds anything any more.
  void ReleaseAll() { FLeases.ReleaseAll(); }

private:
  // The index of the link named `name`, or -1.
  int32_t IndexOf(const std::string& name) const;
  v1::LinkInfo Info(int32_t index);
  // The link's turn, taken before the call's deadline or not at all.
  class TTurn {
  public:
    bool TakeFor(std::chrono::steady_clock::duration wait);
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
    THeldTurn(TTurn& turn, std::chrono::steady_clock::duration wait) : FTurn(turn), FHeld(turn.TakeFor(wait))
    {
    }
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
  THeldTurn LinkTurn(grpc::ServerContext& context, int32_t index);
  // With the link's turn, before a new user has it: discards what waits on
  // link `index`, what arrives after, and the faults its last user met, until
  // the line has been quiet for the link's time-out, as after an echo
  // failure. False when it still talks once the call's deadline comes.
  bool Settle(grpc::ServerContext& context, int32_t index);
  // Settle's discarding alone, whatever the link's state.
  bool Quieten(grpc::ServerContext& context, int32_t index);
  // The refusal of a user while a link would not go quiet.
  grpc::Status NotQuiet(int32_t index) const;

  TCallerIdentity FCallers;
  std::vector<std::string> FNames;
  std::vector<int32_t> FTimeouts;
  TLeaseTable FLeases;
  THoldCalls FHoldCalls{FLeases};
  std::vector<std::unique_ptr<TTurn>> FLinkTurns;
  TWatchHub FWatchHub;
  // A watch keeps a server thread for as long as it is open: a quarter of
  // the threads at most, and a few for each caller, so that watches never
  // take the threads other calls need.
  TCallQuota FWatches{16, 4};
};

} // namespace korlink::remote
