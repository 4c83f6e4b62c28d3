/*
 * Waits on a duplicate of the link's descriptor; the first activation starts a single-shot timer,
 * whose timeout emits Ready.
 */
#include "ReplyNotice.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "KorCon/KorLinkApi.h"

TReplyNotice::TReplyNotice(QObject* parent) : QObject(parent)
{
  FGather.setSingleShot(true);
  FGather.setInterval(GatherMs);
  connect(&FGather, &QTimer::timeout, this, &TReplyNotice::Ready);
}

TReplyNotice::~TReplyNotice()
{
  Stop();
}

void TReplyNotice::Watch(int32_t link)
{
  Stop();
  try {
    if (link < 0 || link >= korlink::LinkAvailable(-1))
      return;
    FFd = ::fcntl(korlink::LinkEventFd(link), F_DUPFD_CLOEXEC, 0);
  } catch (const std::exception&) {
    return; // a closed link: the tick tells what there is to tell
  }
  if (FFd < 0)
    return;
  FNotifier = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] {
    // The notifier fires for as long as bytes are unread, so left on it would keep the event loop
    // busy.
    FNotifier->setEnabled(false);
    FGather.start();
  });
}

void TReplyNotice::Stop()
{
  FGather.stop();
  // The notifier goes first, so it never watches a closed descriptor.
  FNotifier.reset();
  if (FFd >= 0)
    ::close(FFd);
  FFd = -1;
}

void TReplyNotice::Rearm()
{
  if (FNotifier)
    FNotifier->setEnabled(true);
}
