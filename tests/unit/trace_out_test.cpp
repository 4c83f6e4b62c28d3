// Trace output to a standard output nobody reads any more: neither the
// caller's thread nor a library thread may be ended by SIGPIPE. Each case runs
// in a child process of its own (a death test) whose standard output is a
// pipe with its read end closed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <pthread.h>
#include <unistd.h>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorLink.h"
#include "platform/Thread.h"
#include "platform/TraceOut.h"

namespace korlink {
namespace {

// Exit codes a child reports what went wrong with.
enum : int {
  exitOk = 0,
  exitPendingLeft = 2,
  exitMaskChanged = 3,
  exitForeignSignalTaken = 4,
  exitNoEpipe = 5
};

// Standard output becomes a pipe whose reader has gone, and SIGPIPE has its
// default action (ending the process), whatever the test runner set.
void BreakStdout()
{
  std::fflush(stdout); // what the test runner printed must not meet the broken pipe at exit
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
    _exit(100);
  close(ends[0]);
  close(ends[1]);
  signal(SIGPIPE, SIG_DFL);
}

bool SigPipeIn(int (*get)(sigset_t*))
{
  sigset_t set;
  sigemptyset(&set);
  get(&set);
  return sigismember(&set, SIGPIPE) == 1;
}
int BlockedSet(sigset_t* set)
{
  return pthread_sigmask(SIG_BLOCK, nullptr, set);
}

class TBodyThread : public TThread {
public:
  explicit TBodyThread(std::function<void()> body) : TThread("kor-trace-test"), FBody(std::move(body))
  {
    Start();
  }
  ~TBodyThread() override
  {
    Terminate();
    WaitFor();
  }

protected:
  void Execute() override { FBody(); }

private:
  std::function<void()> FBody;
};

// The caller's thread, SIGPIPE unblocked: the line is lost, nothing is left
// pending and the mask is as it was.
int TraceFromCaller()
{
  WriteTraceLine("to nobody");
  if (SigPipeIn(&sigpending))
    return exitPendingLeft;
  if (SigPipeIn(&BlockedSet))
    return exitMaskChanged;
  return exitOk;
}

// A SIGPIPE the caller had pending before the trace is not the trace's to take.
int TraceWithForeignSigPipePending()
{
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  pthread_kill(pthread_self(), SIGPIPE);
  WriteTraceLine("to nobody");
  if (!SigPipeIn(&sigpending))
    return exitForeignSignalTaken;
  if (!SigPipeIn(&BlockedSet))
    return exitMaskChanged;
  return exitOk;
}

// Any write of a library thread, not only trace lines, meets EPIPE instead of SIGPIPE.
int RawWriteFromLibraryThread()
{
  int error = 0;
  {
    TBodyThread thread([&] {
      if (write(STDOUT_FILENO, "x\n", 2) < 0)
        error = errno;
    });
  }
  return error == EPIPE ? exitOk : exitNoEpipe;
}

// A traced null link: the link thread traces what it issues, the caller's
// thread the reply it reads.
int TracedNullLink()
{
  const std::unique_ptr<TKorLink> link = TKorLink::Connect(TKorLinkSpec("NIL:"));
  link->FTrace = 0xFFFF;
  link->Command("?", 0);
  link->Receive(10, 0);
  WriteTraceLine("after the link");
  return exitOk;
}

TEST(TraceOutDeathTest, WritesToAClosedStdoutNeverEndTheProgram)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* Name;
    int (*Run)();
  } cases[] = {
      {"trace from the caller's thread", &TraceFromCaller},
      {"trace with a foreign SIGPIPE pending", &TraceWithForeignSigPipePending},
      {"raw write from a library thread", &RawWriteFromLibraryThread},
      {"traced null link", &TracedNullLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EXIT(
        {
          BreakStdout();
          _exit(c.Run());
        },
        ::testing::ExitedWithCode(exitOk), "");
  }
}

} // namespace
} // namespace korlink
