#include "SimReplay.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "log/LogRecord.h"
#include "platform/AsciiCase.h"

namespace korvanesim {

namespace {

using korlink::TLogEv;
using korlink::TLogRecord;

// What the instrument sent back for one command after its echo: the byte a
// command-pipe chunk brings after its echo, and the reply.
struct TAnswer {
  std::string AfterEcho;
  std::string Reply;
};

// The answers recorded for one command, used in turn.
struct TAnswers {
  std::vector<TAnswer> Recorded;
  std::size_t Next = 0;
};

using TScript = std::map<std::string, TAnswers>;

std::vector<TLogRecord> ReadLog(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::vector<TLogRecord> records;
  int64_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string error;
    if (std::optional<TLogRecord> record = korlink::ParseLogLine(line, &error))
      records.push_back(std::move(*record));
    else
      Verbose("%s:%lld: passed over: %s", path.c_str(), static_cast<long long>(number), error.c_str());
  }
  return records;
}

// The name of the link to play back.
std::string ChooseLink(const std::vector<TLogRecord>& records, const std::string& wanted)
{
  const bool byIndex =
      !wanted.empty() && wanted.size() < 10 && wanted.find_first_not_of("0123456789") == std::string::npos;
  for (const TLogRecord& record : records) {
    if (wanted.empty()
            ? record.Ev == TLogEv::Issue
            : (byIndex ? record.Link == std::stoi(wanted) : korlink::SameTextAscii(record.Name, wanted)))
      return record.Name;
  }
  return {};
}

TScript ScriptOf(const std::vector<TLogRecord>& records, const std::string& name)
{
  TScript script;
  TAnswer* current = nullptr;
  std::string chunk;
  for (const TLogRecord& record : records) {
    if (record.Name != name)
      continue;
    if (record.Cut > 0)
      Verbose("a recorded %s of %lld bytes was cut; it is played back as recorded",
              std::string(korlink::LogEvName(record.Ev)).c_str(), static_cast<long long>(record.Count));
    switch (record.Ev) {
    case TLogEv::Issue:
      chunk = record.Bytes;
      current = &script[chunk].Recorded.emplace_back();
      break;
    case TLogEv::Echo:
      if (current != nullptr && record.Ok == true && record.Bytes.size() > chunk.size())
        current->AfterEcho = record.Bytes.substr(chunk.size());
      break;
    case TLogEv::Reply:
      if (current != nullptr)
        current->Reply += record.Bytes;
      break;
    default: break;
    }
  }
  return script;
}

class TReplay : public TSimInstrument {
public:
  explicit TReplay(TScript script) : FScript(std::move(script)) {}

  // Every byte is echoed at once, as the instrument did.
  std::string Take(char byte) override
  {
    FPending += byte;
    return std::string(1, byte);
  }

  // A command is answered once all of it has come: the link sends the next
  // only after this one's echo, so what has come is one command or a part of it.
  std::string Settle() override
  {
    if (FPending.empty())
      return {};
    const auto found = FScript.find(FPending);
    if (found != FScript.end()) {
      TAnswers& answers = found->second;
      if (answers.Next == answers.Recorded.size()) {
        Verbose("every recorded reply to %s used; again from the first", korlink::LogText(FPending).c_str());
        answers.Next = 0;
      }
      const TAnswer& answer = answers.Recorded[answers.Next++];
      FPending.clear();
      return answer.AfterEcho + answer.Reply;
    }
    const auto after = FScript.lower_bound(FPending);
    if (after != FScript.end() && after->first.compare(0, FPending.size(), FPending) == 0)
      return {}; // the start of a recorded command: the rest is on its way
    Verbose("the log never saw %s: echoed, not answered", korlink::LogText(FPending).c_str());
    FPending.clear();
    return {};
  }

private:
  TScript FScript;
  std::string FPending;
};

} // namespace

std::unique_ptr<TSimInstrument> MakeReplay(const std::string& path, const std::string& link)
{
  const std::vector<TLogRecord> records = ReadLog(path);
  const std::string name = ChooseLink(records, link);
  TScript script = name.empty() ? TScript{} : ScriptOf(records, name);
  if (script.empty())
    throw std::runtime_error(path + ": no recorded dialogue" + (link.empty() ? "" : " of link " + link));
  Verbose("replaying %s from %s: %zu different commands", name.c_str(), path.c_str(), script.size());
  return std::make_unique<TReplay>(std::move(script));
}

std::unique_ptr<TSimInstrument> MakeInstrument(const TSimSettings& settings)
{
  if (!settings.Replay.empty())
    return MakeReplay(settings.Replay, settings.ReplayLink);
  return MakeInterpreter(settings.Id, settings.Flash);
}

} // namespace korvanesim
