#pragma once
// A thread object in the classic form: a virtual Execute body, a terminate
// request the body polls, and a wait for its end. The most derived class calls
// Start() as the last step of its constructor, so the body never sees a
// half-built object, and calls Terminate() and WaitFor() in its destructor
// before anything the body uses is freed. The body runs with SIGPIPE blocked,
// so a library thread never ends its host program by writing to a closed pipe.
#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <string>

namespace korlink {

class TThread {
public:
  static constexpr std::size_t DefaultStackSize = 4u * 1024u * 1024u;

  TThread(std::string name, std::size_t stackSize = DefaultStackSize);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // The owner must have stopped the thread; as a last line of defence the
  // destructor waits for it.
  virtual ~TThread();

  // Creates the operating-system thread; throws std::system_error when it cannot.
  void Start();
  // Asks the body to end; the body sees it through Terminated().
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waits until the body has returned. Harmless when the thread never started
  // or was already waited for.
  void WaitFor();
  // True once the body has returned (normally or by an exception).
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

protected:
  virtual void Execute() = 0;

private:
  static void* Trampoline(void* self);

  std::string FName;
  std::size_t FStackSize;
  pthread_t FHandle{};
  bool FStarted = false;
  bool FJoined = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
};

} // namespace korlink
