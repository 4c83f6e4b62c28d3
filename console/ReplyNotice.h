#pragma once
// Tells the window as soon as reply bytes wait on the selected link, through
// the link's event descriptor, so a reply is shown as it comes rather than
// at the next tick. The notice follows the first byte by GatherMs, so that a
// reply arriving over a slow line is still read, and shown, as one line. The descriptor stays readable until
// the bytes are read on the links' thread, so each notice is given once and the next one only after Rearm:
// after a read, or at the window's tick (which also covers a broken link, whose descriptor stays readable for
// good).
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>

class TReplyNotice : public QObject {
  Q_OBJECT
public:
  static constexpr int GatherMs = 10;

  explicit TReplyNotice(QObject* parent = nullptr);
  ~TReplyNotice() override;

  // Watches link `link`; nothing for -1 or an index of no open link.
  void Watch(int32_t link);
  // Watches nothing: before the list of links changes.
  void Stop();
  // Lets the next notice through.
  void Rearm();

signals:
  void Ready();

private:
  // A copy of the library's descriptor, so that closing the links never
  // leaves the notifier on a descriptor that is gone or reused.
  int FFd = -1;
  std::unique_ptr<QSocketNotifier> FNotifier;
  QTimer FGather; // from the first byte to the notice
};
