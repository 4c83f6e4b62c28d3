#pragma once
// Shared pieces of the link tests: a scripted transport that records what the
// link writes and answers what the test says, a link built on it, and a
// capture of the trace lines written to standard output.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KorSpec/KorLinkSpec.h"
#include "engine/KorError.h"
#include "engine/KorLink.h"
#include "transport/KorSock.h"

namespace korlink::test {

// A transport whose instrument is a function: every chunk written is handed to
// `answer`, and what it returns is received, through the link's echo watch as
// on every transport. A read that cannot be served waits its time-out and
// fails with leTimeOut, dropping what was waiting, as a stream transport does.
// Flush drops what is waiting.
class TScriptedSock : public TKorSock {
public:
  using TAnswer = std::function<std::string(const std::string& chunk)>;

  TScriptedSock(TKorLink& link, TAnswer answer) : TKorSock(link), FAnswer(std::move(answer)) {}

  // Results of the coming Open calls in turn; true once they are used up.
  void ScriptOpens(std::deque<bool> results)
  {
    std::lock_guard guard(FGuard);
    FOpenResults = std::move(results);
  }
  // Bytes the instrument sends on its own.
  void Feed(const std::string& bytes) { Receive(bytes); }

  bool Open() override
  {
    std::lock_guard guard(FGuard);
    ++FOpens;
    if (FOpenResults.empty())
      return true;
    const bool result = FOpenResults.front();
    FOpenResults.pop_front();
    return result;
  }
  void Write(std::string_view data) override
  {
    std::string answer;
    {
      std::lock_guard guard(FGuard);
      FWrites.emplace_back(data);
      answer = FAnswer(std::string(data));
      FArrived.notify_all();
    }
    Receive(answer);
  }
  // The answer has come by the time Write returns.
  bool EchoesAtOnce() const override { return true; }
  int32_t Available() override
  {
    std::lock_guard guard(FGuard);
    return static_cast<int32_t>(FInput.size());
  }
  std::string Read(int32_t count, int32_t timeoutMs) override
  {
    std::unique_lock lock(FGuard);
    const auto enough = [&] { return FInput.size() >= static_cast<std::size_t>(count); };
    if (!FArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), enough)) {
      FInput.clear();
      throw EKorLink(leTimeOut);
    }
    std::string data = FInput.substr(0, static_cast<std::size_t>(count));
    FInput.erase(0, static_cast<std::size_t>(count));
    return data;
  }
  void Flush() override
  {
    std::lock_guard guard(FGuard);
    ++FFlushes;
    FInput.clear();
  }
  void Close() override
  {
    std::lock_guard guard(FGuard);
    ++FCloses;
  }

  std::vector<std::string> Writes() const
  {
    std::lock_guard guard(FGuard);
    return FWrites;
  }
  int Opens() const
  {
    std::lock_guard guard(FGuard);
    return FOpens;
  }
  int Closes() const
  {
    std::lock_guard guard(FGuard);
    return FCloses;
  }
  int Flushes() const
  {
    std::lock_guard guard(FGuard);
    return FFlushes;
  }
  // Waits until at least `n` chunks were written; false after `ms`.
  bool WaitForWrites(std::size_t n, int ms)
  {
    std::unique_lock lock(FGuard);
    return FArrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FWrites.size() >= n; });
  }

private:
  void Receive(const std::string& bytes)
  {
    FLink.Echo().Receive(bytes, [this](std::string_view replies) {
      std::lock_guard guard(FGuard);
      FInput += replies;
      FArrived.notify_all();
    });
  }

  mutable std::mutex FGuard;
  std::condition_variable FArrived;
  TAnswer FAnswer;
  std::string FInput;
  std::vector<std::string> FWrites;
  std::deque<bool> FOpenResults;
  int FOpens = 0;
  int FCloses = 0;
  int FFlushes = 0;
};

// Instruments for the scripted transport.
inline std::string Echo(const std::string& chunk)
{
  return chunk;
}
inline TScriptedSock::TAnswer Answering(const std::string& identity)
{
  return [identity](const std::string& chunk) {
    return chunk.back() == '?' ? chunk + "\r" + identity + "\r" : chunk;
  };
}
inline std::string Silent(const std::string&)
{
  return {};
}

// A link of the kind `line` names, whose transport is a scripted one. The link
// holds the only reference; `Sock` stays valid while the link lives.
struct TScriptedLink {
  TScriptedSock* Sock = nullptr;
  std::unique_ptr<TKorLink> Link;
};

inline TScriptedLink MakeScriptedLink(const std::string& line, TScriptedSock::TAnswer answer)
{
  TScriptedLink made;
  made.Link = std::make_unique<TKorLink>(TKorLinkSpec(line), [&](TKorLink& link) {
    auto sock = std::make_shared<TScriptedSock>(link, std::move(answer));
    made.Sock = sock.get();
    return sock;
  });
  return made;
}

// Standard output, redirected into a file for as long as the object lives or
// until Finish, which returns the lines written meanwhile.
class TStdoutCapture {
public:
  TStdoutCapture()
  {
    std::fflush(stdout);
    FSaved = ::dup(STDOUT_FILENO);
    FFile = std::tmpfile();
    ::dup2(::fileno(FFile), STDOUT_FILENO);
  }
  ~TStdoutCapture() { Finish(); }
  TStdoutCapture(const TStdoutCapture&) = delete;
  TStdoutCapture& operator=(const TStdoutCapture&) = delete;

  std::vector<std::string> Finish()
  {
    std::vector<std::string> lines;
    if (FFile == nullptr)
      return lines;
    std::fflush(stdout);
    ::dup2(FSaved, STDOUT_FILENO);
    ::close(FSaved);
    std::rewind(FFile);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, FFile)) > 0)
      text.append(buffer, n);
    std::fclose(FFile);
    FFile = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

private:
  int FSaved = -1;
  std::FILE* FFile = nullptr;
};

} // namespace korlink::test
