#pragma once
// A thread of the window's own for work that may wait (on a link, on a
// file), so the window never does. Jobs run one at a time in the order
// posted; each returns what the window is to do with its result, which runs
// on the window's thread shortly after the job ends.
#include <QObject>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TWorkerThread : public QObject {
  Q_OBJECT
public:
  using TDelivery = std::function<void()>;
  using TJob = std::function<TDelivery()>;

  // How often finished jobs are looked for while any are outstanding.
  static constexpr int DeliveryMs = 10;

  explicit TWorkerThread(QObject* parent = nullptr);
  // Runs the jobs still queued, then stops and joins the thread; deliveries
  // not yet made are dropped.
  ~TWorkerThread() override;

  // Queues `job`. Called on the window's thread only.
  void Post(TJob job);
  // Discards the jobs not yet started and the deliveries not yet made, and
  // waits for the running job to end.
  void Drop();
  // A job queued or running, or a delivery not yet made.
  bool Busy() const;
  // Makes the deliveries of the jobs that have ended (the timer does this
  // on its own while jobs are outstanding).
  void Deliver();

private:
  void Run();

  // Guards everything below it except the thread.
  mutable std::mutex FLock;
  std::condition_variable FWake;  // a job was queued, or the thread is to stop
  std::condition_variable FEnded; // the running job ended
  std::deque<TJob> FJobs;
  std::deque<TDelivery> FDone;
  bool FRunning = false;
  bool FStop = false;
  QTimer FDelivery;
  std::thread FThread; // last: started once everything it uses exists
};
