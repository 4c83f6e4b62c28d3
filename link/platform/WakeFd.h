#pragma once
// A descriptor that a thread blocked in poll() can be woken through. Raised,
// it stays readable until lowered, so a request is never lost to a race with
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
  // Makes Fd() readable until Lower.
  void Raise();
  void Lower();

private:
  int FFd = -1;
};

} // namespace korlink
