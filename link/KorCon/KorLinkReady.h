#pragma once
// Whether a link slot has something for its caller, as a descriptor that
// poll(), select(), a GUI's socket notifier or an event loop can wait on: an
// eventfd, readable while reply bytes wait, while the link is broken, and for
// good once the slot was closed. The link's ready hook raises it; the entry
// points lower it and raise it again when the link still has something, so
// that waiting on it never takes or reorders a reply byte.
#include <atomic>
#include <functional>

namespace korlink {

class TLinkReady {
public:
  // Throws std::system_error when the system has no descriptor to spare.
  TLinkReady();
  ~TLinkReady();
  TLinkReady(const TLinkReady&) = delete;
  TLinkReady& operator=(const TLinkReady&) = delete;

  int Fd() const { return FFd; }
  // Makes it readable. Any thread, under any lock: one system call.
  void Raise();
  // Makes it quiet, then asks `stillReady` and raises it again when that says
  // so. Lowered first, so that a Raise meanwhile is never lost; a closed slot
  // stays readable. `stillReady` is always asked.
  void Settle(const std::function<bool()>& stillReady);
  // As Settle, for a caller that only read: nothing is asked when it was
  // quiet already, as only a Raise can have made the link ready meanwhile.
  void SettleIfRaised(const std::function<bool()>& stillReady);
  // The slot's link was closed: readable for good.
  void Close();

private:
  // True when it was readable.
  bool Lower();

  int FFd = -1;
  std::atomic<bool> FClosed{false};
};

} // namespace korlink
