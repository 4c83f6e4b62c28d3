#pragma once
// The dialogue log's records as the server's Watch streams hand them out:
// each with the client whose call caused it, to every watcher of its link.
// A watcher that does not keep up is dropped once its queue is full, so no
// client can make the server hold more than QueueLimit records for it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/LogListener.h"

namespace korlink::remote {

class TWatchHub final : private ILogListener {
public:
  static constexpr std::size_t QueueLimit = 1024;

  struct TItem {
    std::string Record; // one JSON object, as the log writes it
    std::string Client;
  };

  class TWatcher {
  public:
    // Waits up to `ms` for records and takes those waiting.
    std::deque<TItem> Take(int ms);
    // The queue overflowed: the watcher is to end.
    bool Dropped();

  private:
    friend class TWatchHub;
    std::set<int32_t> FLinks; // empty: every link
    std::function<void()> FOnDropped;
    std::mutex FGuard;
    std::condition_variable FWake;
    std::deque<TItem> FItems; // guarded
    bool FDropped = false;    // guarded
  };

  // Taps the dialogue log for as long as the hub lives.
  explicit TWatchHub(std::size_t links);
  ~TWatchHub();
  TWatchHub(const TWatchHub&) = delete;
  TWatchHub& operator=(const TWatchHub&) = delete;

  // The client whose calls now drive link `index`; "" for none.
  void SetActing(int32_t index, const std::string& client);
  // `onDropped` runs, on a link's thread and once, when the watcher's queue
  // overflows; it must not block.
  std::shared_ptr<TWatcher> Subscribe(std::set<int32_t> links, std::function<void()> onDropped);
  void Unsubscribe(const std::shared_ptr<TWatcher>& watcher);

private:
  void Offer(const TLogRecord& record) override;

  std::mutex FGuard;
  std::vector<std::string> FActing;                 // guarded, by link index
  std::vector<std::shared_ptr<TWatcher>> FWatchers; // guarded
};

} // namespace korlink::remote
