#pragma once
// The reply queue of a stream reader: a byte ring whose readers wait for an
// exact number of bytes and give up after a silence. Deadlines are examined
// only when the filling thread calls Signal, which it does on every quiet
// poll, so no reader needs a timer of its own.
#include <cstdint>
#include <string>

#include "engine/KorError.h"
#include "engine/KorQueue.h"

namespace korlink {

class TKorQueueTimed : public TKorQueue {
public:
  explicit TKorQueueTimed(int32_t capacity);

  // Waits for exactly `length` bytes, allowing `timeoutMs` of silence between
  // arrivals; raises EKorLink with leTimeOut, leAbort or a signalled code.
  // After a failure with no other reader waiting, the queue is empty.
  std::string Read(int32_t length, int32_t timeoutMs);
  // Called by the filling thread: with an error code to fail the waiting
  // readers, or with leOK to have the deadline examined.
  void Signal(EKorLinkErrno code);
  // True while a Read waits, so the filling thread knows its silence reports
  // are needed.
  bool HasWaiters() const;

private:
  int64_t FDeadline = 0;
  int32_t FWaiters = 0;
  EKorLinkErrno FError = leOK;
};

} // namespace korlink
