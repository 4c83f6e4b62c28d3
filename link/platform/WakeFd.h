#pragma once
// A descriptor that a thread blocked in poll() can be woken through. Raised,
// it stays readable for good, so a stop request is never lost to a race with
// the start of the wait.
namespace korlink {

class TWakeFd {
public:
  // Throws std::system_error when the system has no descriptor to spare.
  TWakeFd();
  ~TWakeFd();
  TWakeFd(const TWakeFd&) = delete;
  TWakeFd& operator=(const TWakeFd&) = delete;

  int Fd() const { return FFd; }
  // Makes Fd() readable from now on, for good.
  void Raise();

private:
  int FFd = -1;
};

} // namespace korlink
