#include "platform/Thread.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>

namespace korlink {

TThread::TThread(std::string name, std::size_t stackSize) : FName(std::move(name)), FStackSize(stackSize) {}

TThread::~TThread()
{
  Terminate();
  WaitFor();
}

void TThread::Start()
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, FStackSize);
  const int rc = pthread_create(&FHandle, &attr, &TThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot start thread " + FName);
  FStarted = true;
}

void TThread::WaitFor()
{
  if (!FStarted || FJoined)
    return;
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

void* TThread::Trampoline(void* self)
{
  auto* thread = static_cast<TThread*>(self);
  // A write to a pipe or socket whose reader has gone must come back as EPIPE
  // here, never as a SIGPIPE that would end the host program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Named by the thread itself, so the name is there before the body runs.
  // Linux limits thread names to 15 bytes; a longer name is cut, never refused.
  pthread_setname_np(pthread_self(), thread->FName.substr(0, 15).c_str());
  // An exception must never leave a thread body: it would end the process.
  // Bodies that others wait on catch their own and tell them (a link's
  // thread and its reader break the link); here it ends this thread only.
  try {
    thread->Execute();
  } catch (...) {
  }
  thread->FFinished.store(true, std::memory_order_release);
  return nullptr;
}

} // namespace korlink
