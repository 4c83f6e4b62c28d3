#pragma once
// The events a link writes into the dialogue log. Each call is one line at
// its place in the link and costs one relaxed atomic load while the log is off.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/KorError.h"
#include "log/LogRecord.h"
#include "log/LogSwitch.h"

namespace korlink {

class TKorLink;

// The records themselves, made only while the log is on.
void LogLinkEvent(const TKorLink& link, TLogEv ev, const std::string& error = {});
void LogLinkBytes(TKorLink& link, TLogEv ev, char dir, std::string_view bytes);
void LogLinkEcho(const TKorLink& link, std::string_view chunk, std::string_view echo);
void LogLinkFailure(const TKorLink& link, EKorLinkErrno code, const std::string& words);
void LogLinkDiscard(const TKorLink& link, int32_t bytes);

inline void LogOpening(const TKorLink& link)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Open);
}
inline void LogOpened(const TKorLink& link)
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Opened);
}
// A link closed, or one that did not open and why.
inline void LogClosed(const TKorLink& link, const std::string& why = {})
{
  if (LogOn())
    LogLinkEvent(link, TLogEv::Close, why);
}
inline void LogCommand(TKorLink& link, std::string_view text)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Command, '>', text);
}
// A chunk going out; replies are timed from here.
inline void LogIssue(TKorLink& link, std::string_view chunk)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Issue, '>', chunk);
}
inline void LogEcho(const TKorLink& link, std::string_view chunk, std::string_view echo)
{
  if (LogOn())
    LogLinkEcho(link, chunk, echo);
}
inline void LogReply(TKorLink& link, std::string_view data)
{
  if (LogOn())
    LogLinkBytes(link, TLogEv::Reply, '<', data);
}
// A time-out (leTimeOut) or another failure, in the words LinkFault gives.
inline void LogFailure(const TKorLink& link, EKorLinkErrno code, const std::string& words)
{
  if (LogOn())
    LogLinkFailure(link, code, words);
}
inline void LogDiscard(const TKorLink& link, int32_t bytes)
{
  if (LogOn() && bytes > 0)
    LogLinkDiscard(link, bytes);
}

} // namespace korlink
