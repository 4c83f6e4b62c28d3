#pragma once
// The events a link writes into the dialogue log. Each call is one line at
// its place in the link and costs one relaxed atomic load while the log is off.
// The log knows a link only by the plain data the link keeps for it.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/KorError.h"
#include "log/LogRecord.h"
#include "log/LogSwitch.h"

namespace korlink {

// What the dialogue log knows of one link.
struct TLinkLogView {
  std::string Name;                 // set before the link's first record, then fixed
  std::atomic<int32_t> Index{-1};   // its place in the list, once listed
  std::atomic<int64_t> IssuedNs{0}; // when its last chunk went out; replies are timed from it
};

// The records themselves, made only while the log is on.
void LogLinkEvent(const TLinkLogView& link, TLogEv ev, const std::string& error = {},
                  const std::string& identity = {});
void LogLinkBytes(TLinkLogView& link, TLogEv ev, char dir, std::string_view bytes);
void LogLinkEcho(const TLinkLogView& link, std::string_view chunk, std::string_view echo);
void LogLinkFailure(const TLinkLogView& link, EKorLinkErrno code, const std::string& words);
void LogLinkDiscard(const TLinkLogView& link, int32_t bytes);

inline void LogOpening(const TLinkLogView& link)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Open);
}
inline void LogOpened(const TLinkLogView& link, const std::string& identity)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Opened, {}, identity);
}
// A link closed, or one that did not open and why.
inline void LogClosed(const TLinkLogView& link, const std::string& why = {})
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Close, why);
}
// The instrument went away (`why`), or the very one came back as `identity`.
inline void LogLost(const TLinkLogView& link, const std::string& why)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Lost, why);
}
inline void LogReconnected(const TLinkLogView& link, const std::string& identity)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Reconnected, {}, identity);
}
inline void LogCommand(TLinkLogView& link, std::string_view text)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Command, '>', text);
}
// A chunk going out; replies are timed from here.
inline void LogIssue(TLinkLogView& link, std::string_view chunk)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Issue, '>', chunk);
}
inline void LogEcho(const TLinkLogView& link, std::string_view chunk, std::string_view echo)
{
  if (LogOn())
    LogLinkEcho(link, chunk, echo);
}
inline void LogReply(TLinkLogView& link, std::string_view data)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Reply, '<', data);
}
// A time-out (leTimeOut) or another failure, in the words LinkFault gives.
inline void LogFailure(const TLinkLogView& link, EKorLinkErrno code, const std::string& words)
{
  if (LogOn())
    LogLinkFailure(link, code, words);
}
inline void LogDiscard(const TLinkLogView& link, int32_t bytes)
{
  if (LogOn() && bytes > 0)
    LogLinkDiscard(link, bytes);
}

} // namespace korlink
