#include "WorkerThread.h"

#include <exception>
#include <utility>

#include "ConsoleApplication.h"

TWorkerThread::TWorkerThread(QObject* parent) : QObject(parent)
{
  FDelivery.setInterval(DeliveryMs);
  connect(&FDelivery, &QTimer::timeout, this, &TWorkerThread::Deliver);
  FThread = std::thread([this] { Run(); });
}

TWorkerThread::~TWorkerThread()
{
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_one();
  FThread.join();
}

void TWorkerThread::Post(TJob job)
{
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FJobs.push_back(std::move(job));
  }
  FWake.notify_one();
  if (!FDelivery.isActive())
    FDelivery.start();
}

void TWorkerThread::Drop()
{
  std::unique_lock<std::mutex> lock(FLock);
  FJobs.clear();
  FEnded.wait(lock, [this] { return !FRunning; });
  FDone.clear();
}

bool TWorkerThread::Busy() const
{
  const std::lock_guard<std::mutex> lock(FLock);
  return FRunning || !FJobs.empty() || !FDone.empty();
}

void TWorkerThread::Deliver()
{
  std::deque<TDelivery> done;
  bool outstanding = false;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    done.swap(FDone);
    outstanding = FRunning || !FJobs.empty();
  }
  // Not under the lock: a delivery may post the next job.
  for (TDelivery& delivery : done)
    if (delivery)
      ReportErrors(delivery);
  if (!outstanding && !Busy())
    FDelivery.stop();
}

void TWorkerThread::Run()
{
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FStop || !FJobs.empty(); });
    if (FJobs.empty())
      return; // asked to stop, and nothing is left to run
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
    FRunning = true;
    lock.unlock();
    TDelivery delivery;
    try {
      delivery = job();
    } catch (...) {
      // A job's own failures are its to show; anything else is reported
      // on the window's thread as any handler's error is.
      delivery = [error = std::current_exception()] { std::rethrow_exception(error); };
    }
    job = nullptr; // what it captured goes on this thread, before the next job
    lock.lock();
    FRunning = false;
    FDone.push_back(std::move(delivery));
    FEnded.notify_all();
  }
}
