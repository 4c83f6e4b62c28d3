#pragma once
// The console's calls on its links, made on a thread of their own: a
// command may wait for room in its link's queue, and a read waits until
// everything queued before it has gone out, which on a slow line takes
// seconds. The window's timer only asks; what was read, and every fault,
// comes back to the window's thread as signals.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "WorkerThread.h"

class TLinkWorker : public QObject {
  Q_OBJECT
public:
  explicit TLinkWorker(QObject* parent = nullptr);

  // Before the list of links changes: drops the calls not yet made and waits
  // for the one running, so none reaches a link of the new list.
  void Forget();
  // Queues `command` on link `link`, wrapped `layer` times.
  void Command(int32_t link, std::string command, int32_t layer);
  // Reads what link `target` has waiting (none when it is -1) and takes
  // every link's faults; nothing while the previous poll is outstanding.
  void Poll(int32_t target);
  // Commands queued here that have not yet reached their link.
  int CommandsWaiting() const { return FCommandsWaiting; }
  // A call queued or running, or its result not yet signalled.
  bool Busy() const { return FThread.Busy(); }

signals:
  // The reply bytes read from `link`. `waitedSinceMs` (ms since the epoch)
  // is 0 for bytes read as they came, else when they were first seen waiting
  // while another link was selected.
  void Replied(int32_t link, const QByteArray& bytes, qint64 waitedSinceMs);
  // What went wrong on `link`, named `name`, in the library's words; said
  // once per fault.
  void Faulted(int32_t link, const QByteArray& name, const QString& words);

private:
  struct TFault {
    int32_t Link;
    std::string Name;
    std::string Words;
  };
  struct TPolled {
    std::vector<TFault> Faults;
    int32_t Link = -1;
    std::string Reply;
    bool Read = false;
    int64_t WaitedSinceMs = 0;
  };

  // On the worker thread.
  TPolled PollNow(int32_t target);
  void Signal(const TPolled& polled);

  // On the window's thread.
  bool FPolling = false;
  int FCommandsWaiting = 0;
  // Only the jobs touch these, one at a time, or the window's thread once
  // Forget has made sure no job runs.
  std::vector<bool> FBrokenSaid;      // per link: its hang-up has been said
  std::vector<int64_t> FWaitingSince; // per link: when unread bytes were first seen, 0 when none
  TWorkerThread FThread;              // last: its jobs use everything above
};
