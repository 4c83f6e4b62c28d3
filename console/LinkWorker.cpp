/*
 * Makes the link calls in jobs posted to FThread. Each job returns a delivery, a second function
 * that updates the bookkeeping of Poll or Command and emits the signals through Signal. Standard
 * exceptions from the link calls become entries in Faults, so they reach the same signal as faults
 * the link reports itself. Between polls, two lists with one entry per link remember which
 * hang-ups were told and since when replies have waited.
 */
#include "LinkWorker.h"

#include <QDateTime>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "KorCon/KorLinkApi.h"
#include "engine/KorFault.h"

namespace {

using korlink::TKorFault;

// The faults link `link` met since the last call, with their codes.
std::vector<TKorFault> TakeFaults(int32_t link)
{
  std::vector<TKorFault> faults;
  // A missing key or malformed text throws; PollNow catches that and reports it as a fault of this
  // link.
  for (const auto& fault : nlohmann::json::parse(korlink::LinkFaults(link)))
    faults.push_back({static_cast<korlink::EKorLinkErrno>(fault.at("code").get<int>()),
                      fault.at("words").get<std::string>()});
  return faults;
}

std::string NameOf(int32_t link)
{
  char buffer[korlink::LinkNameCapacity] = {};
  korlink::LinkName(link, buffer);
  return buffer;
}

} // namespace

TLinkWorker::TLinkWorker(QObject* parent) : QObject(parent) {}

void TLinkWorker::Forget()
{
  FThread.Drop();
  // Left true with no delivery to come, it would make every later Poll return at once.
  FPolling = false;
  FCommandsWaiting = 0;
  FBrokenSaid.clear();
  FWaitingSince.clear();
}

void TLinkWorker::Command(int32_t link, std::string command, int32_t layer)
{
  ++FCommandsWaiting;
  FThread.Post([this, link, command = std::move(command), layer]() -> TWorkerThread::TDelivery {
    TPolled failed;
    try {
      korlink::LinkCommand(link, command.c_str(), layer);
    } catch (const std::exception& e) {
      failed.Faults.push_back({link, NameOf(link), e.what()});
    }
    return [this, failed = std::move(failed)] {
      --FCommandsWaiting;
      Signal(failed);
    };
  });
}

void TLinkWorker::Poll(int32_t target)
{
  // One poll at a time: calls made while one is under way are skipped, not queued.
  if (FPolling)
    return;
  FPolling = true;
  FThread.Post([this, target]() -> TWorkerThread::TDelivery {
    TPolled polled = PollNow(target);
    return [this, polled = std::move(polled)] {
      // Cleared before the signals go out, so a slot may call Poll again.
      FPolling = false;
      Signal(polled);
    };
  });
}

TLinkWorker::TPolled TLinkWorker::PollNow(int32_t target)
{
  TPolled polled;
  const int32_t count = korlink::LinkAvailable(-1);
  // Links already known keep their state; new ones start with false and 0.
  FBrokenSaid.resize(static_cast<std::size_t>(count));
  FWaitingSince.resize(static_cast<std::size_t>(count));
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  for (int32_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    try {
      for (const TKorFault& fault : TakeFaults(i)) {
        // A link whose instrument hung up says so at every call: once is news.
        if (fault.Code == korlink::leBroken && FBrokenSaid[at])
          continue;
        // "reconnected" (no code) ends it: a later hang-up is news again.
        FBrokenSaid[at] = fault.Code == korlink::leBroken || (FBrokenSaid[at] && fault.Code != korlink::leOK);
        polled.Faults.push_back({i, NameOf(i), korlink::FaultText(fault)});
      }
      // Only the first sighting is noted: a reply seen at 1,000 ms and read at 4,000 ms, once its
      // link is the target, carries 1,000.
      if (i != target && FWaitingSince[at] == 0 && korlink::LinkAvailable(i) > 0)
        FWaitingSince[at] = now;
    } catch (const std::exception& e) {
      polled.Faults.push_back({i, NameOf(i), e.what()});
    }
  }
  // A target outside the range, such as -1, collects faults and reads no reply.
  if (target < 0 || target >= count)
    return polled;
  const auto at = static_cast<std::size_t>(target);
  try {
    const int32_t waiting = korlink::LinkAvailable(target);
    if (waiting > 0) {
      std::string reply(static_cast<std::size_t>(waiting), '\0');
      polled.Link = target;
      polled.Read = korlink::LinkReceive(target, reply.data(), waiting, 0);
      polled.Reply = std::move(reply);
      polled.WaitedSinceMs = FWaitingSince[at];
    }
    // Skipped when a call above throws, so a failed read keeps the time for the next try.
    FWaitingSince[at] = 0;
  } catch (const std::exception& e) {
    polled.Faults.push_back({target, NameOf(target), e.what()});
  }
  return polled;
}

void TLinkWorker::Signal(const TPolled& polled)
{
  for (const TFault& fault : polled.Faults)
    emit Faulted(fault.Link, QByteArray::fromStdString(fault.Name), QString::fromLocal8Bit(fault.Words));
  if (polled.Read)
    emit Replied(polled.Link, QByteArray::fromStdString(polled.Reply), polled.WaitedSinceMs);
}
