#include "engine/KorLink.h"

#include "KorCon/KorLinkOpenings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "KorCon/KorLinkOpenings.h"
#include "device/KorLinkFlash.h"
#include "device/KorLinkString.h"
#include "engine/KorError.h"
#include "engine/KorSockFactory.h"
#include "log/LinkLog.h"
#include "platform/Clock.h"
#include "platform/HexByte.h"
#include "platform/Regex.h"
#include "platform/TraceOut.h"

namespace korlink {

namespace {

// Each command-pipe wrapping makes a command five times longer. A command
// larger than this after wrapping is refused rather than allowed to exhaust
// memory (ten wrappings of a single byte would already take 9.7 MB).
constexpr std::size_t MaxWrappedCommand = 1u << 20;

// An instrument that keeps streaming would keep the open handshake's "!"
// loop going forever and hang the scan; after this many rounds the handshake
// moves on to the identity check.
constexpr int MaxQuietRounds = 64;

// How long a reply read watches for the link to become idle before it sleeps:
// about a round trip to an instrument on a local line or network, for which
// sleeping and being woken would cost more than watching.
constexpr int IdleSpinUs = 100;

std::string WrapForPipe(std::string_view text)
{
  std::string wrapped;
  wrapped.reserve(text.size() * 5);
  for (std::size_t i = 0; i < text.size(); ++i) {
    wrapped += '[';
    wrapped += HexByte(static_cast<uint8_t>(text[i]));
    wrapped += (i + 1 == text.size()) ? "]|" : "]x";
  }
  return wrapped;
}

// The reply as the trace shows it: its hex digits (lower case) among the
// first 80 bytes, or "(unprintable)" when more than two other bytes were left out.
std::string ReplyTraceText(const std::string& data)
{
  std::string shown;
  int leftOut = 0;
  const std::size_t judged = std::min<std::size_t>(data.size(), 80);
  for (std::size_t i = 0; i < judged; ++i) {
    const char c = data[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      shown += c;
    else
      ++leftOut;
  }
  return leftOut > 2 ? "(unprintable)" : shown;
}

// The code of the first device-string transfer that failed, leOK when none did.
EKorLinkErrno DeviceStringFault(const TKorLink& link)
{
  for (const TKorLinkData* item : {static_cast<const TKorLinkData*>(link.FIdent.get()),
                                   static_cast<const TKorLinkData*>(link.FString8.get()),
                                   static_cast<const TKorLinkData*>(link.FString4.get()),
                                   static_cast<const TKorLinkData*>(link.FVendor.get())})
    if (item->Fault() != leOK)
      return item->Fault();
  return leOK;
}

} // namespace

uint16_t TraceFromEnvironment()
{
  const char* text = std::getenv("KORLINK_TRACE");
  if (text == nullptr || *text == '\0')
    return 0;
  const std::string_view value(text);
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  char* end = nullptr;
  const unsigned long flags = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (end == nullptr || *end != '\0')
    return 0;
  return static_cast<uint16_t>(flags & 0xFFFFu);
}

TKorLink::TKorLink(const TKorLinkSpec& spec, const TransportFactory& makeTransport) : TThread("kor-link")
{
  FSpec = std::make_unique<TKorLinkSpec>(spec.FullText());
  FLog.Name = FSpec->FullText();
  FReplyCapacity = DefaultReplyCapacity;
  FTimeout = 100;
  FLatency = 0.001;
  FIdle = std::make_unique<TEvent>(true, true);
  FCommands = std::make_unique<TKorQueue>(CommandCapacity, TKorOverflow::Block);
  FIdentity.clear();
  FTrace = TraceFromEnvironment();

  const TKorLinkSettings settings = SettingsForKind(FSpec->FKind);
  FSock = makeTransport ? makeTransport(*this) : CreateTransport(*this, FSpec->FKind);
  FChunk = settings.Chunk;
  FTimeout = settings.Timeout;
  FLatency = settings.Latency;
  // A put sends what it stored, unless a chunk is in flight already.
  FCommands->SetOnStored([this] { IssueWhileReady(); });
  FEcho.SetInputProbe([this] { return FSock->InputHeld(); });

  FFlash = std::make_unique<TKorLinkFlash>(*this);
  FIdent = std::make_unique<TKorLinkStringIdent>(*FFlash, FSpec->FSerialNo);
  FVendor = std::make_unique<TKorLinkStringVendor>(*FFlash, FSpec->FVendor);
  FString8 = std::make_unique<TKorLinkString>(*FFlash, -8, 8, std::string());
  FString4 = std::make_unique<TKorLinkString>(*FFlash, -12, 4, std::string());

  Start();
}

TKorLink::~TKorLink()
{
  Terminate();
  FCommands->Abort();
  // Whatever read waits ends now rather than at its time-out, and so does
  // the echo awaited.
  FSock->Interrupt();
  FEcho.Break(leAbort);
  FEcho.Stop();
  WaitFor();
  Close();
  FCommands.reset();
  FIdle.reset();
  FVendor.reset();
  FString4.reset();
  FIdent.reset();
  FString8.reset();
  FFlash.reset();
  FSpec.reset();
  FSock.reset();
}

std::unique_ptr<TKorLink> TKorLink::Connect(const TKorLinkSpec& spec, std::string* failure,
                                           TLinkOpenings* openings)
{
  if (!spec.FValid) {
    if (failure != nullptr)
      *failure = "not a valid probe line";
    return nullptr;
  }
  auto link = std::make_unique<TKorLink>(spec);
  bool opened = false;
  bool ended = false;
  {
    const TLinkOpenings::TEntry entry(openings, *link);
    try {
      opened = link->Open();
    } catch (const EKorLink& e) {
      // The handshake's own commands raise leAbort once its waits were ended.
      if (e.Code() != leAbort || !entry.Ended())
        throw;
    }
    ended = entry.Ended();
  }
  if (ended) {
    if (failure != nullptr)
      *failure = "opening ended, as the library's use did";
    return nullptr;
  }
  if (!opened) {
    if (failure != nullptr)
      *failure = link->OpenFailure();
    return nullptr;
  }
  return link;
}

void TKorLink::Command(std::string_view text, int32_t layer)
{
  if (text.empty())
    return;
  if (FWaitsEnded.load(std::memory_order_acquire))
    throw EKorLink(leAbort);
  LogCommand(FLog, text);
  Queue(text, layer);
  // The link closes: a put cut short by EndWaits did not all go out.
  if (FWaitsEnded.load(std::memory_order_acquire))
    throw EKorLink(leAbort);
}

void TKorLink::EndWaits()
{
  FWaitsEnded.store(true, std::memory_order_release);
  // Releases a put waiting for room and drops what is queued.
  FCommands->Abort();
  FCommands->Clear();
  FSock->Interrupt();
  FEcho.Break(leAbort);
  FIdle->SetEvent();
}

void TKorLink::Queue(std::string_view text, int32_t layer)
{
  if (layer <= 0) {
    // Resetting FIdle under the queue's lock, atomically with the put, keeps
    // the thread from marking the link idle before this command has gone out.
    bool taken = false;
    FCommands->Put(text, 0, [this, &taken] {
      taken = true;
      FIdle->ResetEvent();
    });
    // A stopped link closed the queue: nothing was taken, and nobody would
    // ever send it. (A link that stops after taking it reports that later.)
    if (!taken)
      throw EKorLink(leBroken);
    // The put sent what it could as it went; the echo of its last chunk may
    // have come back before the put ended, with nobody left to mark the link
    // idle.
    IssueWhileReady();
    return;
  }
  // Checked for the fully wrapped size before anything is traced or queued,
  // so a refused command leaves no fragment behind.
  std::size_t wrappedSize = text.size();
  for (int32_t i = 0; i < layer; ++i) {
    wrappedSize *= 5;
    if (wrappedSize > MaxWrappedCommand)
      throw std::length_error("command too long for the command pipe");
  }
  if (Tracing(trCommands))
    WriteTraceLine("Command: " + std::string(text));
  Queue(WrapForPipe(text), layer - 1);
}

int32_t TKorLink::LatencyMs() const
{
  return static_cast<int32_t>(std::lround(1000.0 * FLatency));
}

void TKorLink::WaitIdle()
{
  // Watched for about a round trip before sleeping; meanwhile this thread
  // takes in what the instrument sends, which spares the hand-over from a
  // receiving thread that must first be woken.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(IdleSpinUs);
  while (!FIdle->SpinFor(0)) {
    if (std::chrono::steady_clock::now() >= end) {
      FIdle->WaitFor();
      return;
    }
    if (!FSock->ReceiveNow())
      std::this_thread::yield();
  }
}

std::string TKorLink::Reply(int32_t length, int32_t timeoutMs)
{
  if (length > FReplyCapacity)
    throw EKorLink(leIllegal);
  if (FWaitsEnded.load(std::memory_order_acquire))
    throw EKorLink(leAbort);
  WaitIdle();
  if (FWaitsEnded.load(std::memory_order_acquire))
    throw EKorLink(leAbort);
  if (FThreadStopped.load(std::memory_order_acquire))
    throw EKorLink(leBroken);
  if (timeoutMs == 0)
    timeoutMs = FTimeout;
  std::string data;
  try {
    data = FSock->Read(length, AddMs(timeoutMs, LatencyMs()));
  } catch (const EKorLink& e) {
    // The handshake's reads that drain the line are meant to run out.
    if (e.Code() == leTimeOut && !FDraining)
      LogFailure(FLog, leTimeOut,
                 FaultText({leTimeOut, "no reply within " + std::to_string(timeoutMs) + " ms"}));
    else if (e.Code() == leBroken)
      LogFailure(FLog, leBroken, FaultText({leBroken, "instrument hung up"}));
    throw;
  }
  LogReply(FLog, data);
  if (Tracing(trReplies))
    WriteTraceLine(" Reply: " + std::to_string(length) + " -> " + ReplyTraceText(data));
  return data;
}

std::string TKorLink::Receive(int32_t length, int32_t timeoutMs)
{
  try {
    return Reply(length, timeoutMs <= 0 ? 0 : timeoutMs);
  } catch (...) {
    if (Tracing(trErrors))
      WriteTraceLine("Reader: Timed out " + std::to_string(timeoutMs) + " ms");
    return {};
  }
}

int32_t TKorLink::Available()
{
  return FSock->Available();
}

std::string TKorLink::Name() const
{
  return FSpec->FullText();
}

std::string TKorLink::Identify(int32_t layer)
{
  std::string id;
  if (FIdentity.empty() || layer > 0) {
    try {
      Command("?", layer);
    } catch (const std::length_error&) {
      return id; // wrapped too deep to be sent: nobody can answer
    }
    const std::string answer = Receive(10, 0);
    if (answer.size() == 10) {
      id = answer.substr(1, 8);
      if (layer == 0) {
        // Stored before the device strings are read: their flash access asks
        // for the identity to learn the flash size, and must get this one.
        FIdentity = id;
        // Each read the instrument leaves unanswered waits out the time-out:
        // once one has, the instrument has gone silent, and the rest would
        // only wait out theirs.
        using TRead = std::string (TKorLink::*)();
        for (TRead read :
             {&TKorLink::ReadIdent, &TKorLink::ReadString8, &TKorLink::ReadString4, &TKorLink::ReadVendor}) {
          (this->*read)();
          if (DeviceStringFault(*this) != leOK)
            break;
        }
      }
    }
  } else if (layer == 0) {
    id = FIdentity;
  }
  return id;
}

bool TKorLink::CheckIdentity(const std::string& id)
{
  if (id.empty())
    return false;
  bool accepted = true;
  if (!FSpec->FID.empty()) {
    try {
      accepted = TRegex(FSpec->FID, false).Search(id).Matched();
    } catch (const ERegex&) {
      accepted = false; // a pattern that cannot be used accepts nothing
    }
  }
  if (accepted)
    FIdentity = id;
  if (id == "QN000120")
    FChunk = 1;
  return accepted;
}

bool TKorLink::OpenAttempt(bool& retry, int64_t startedMs)
{
  if (retry)
    FSock->Close();
  // A new line: echoes can come again (not for a link being closed).
  if (!FWaitsEnded.load(std::memory_order_acquire))
    FEcho.Mend();
  bool opened = FSock->Open();
  if (!opened && FSpec->FKind == lkUSB)
    opened = FSock->Open();
  if (!opened) {
    FOpenFailure = FSock->OpenError();
    if (FOpenFailure.empty())
      FOpenFailure = "cannot open the transport";
    retry = false;
    return false;
  }
  FOpen = true;
  FOpenFailure.clear();
  if (FSpec->FID == "-")
    return true;

  FDraining = true;
  std::string scratch = Receive(300, 100);
  for (int round = 0; round < MaxQuietRounds; ++round) {
    Command("!", 0);
    scratch = Receive(300, 100);
    if (scratch.empty())
      break;
  }
  FDraining = false;
  const std::string id = Identify(0);
  const bool accepted = CheckIdentity(id);
  // An instrument that hung up during the handshake may have answered first;
  // a link to it would fail every command.
  if (FSock->Broken())
    FOpenFailure = "hung up during the handshake";
  else if (accepted)
    return true;
  else if (id.empty())
    FOpenFailure = "no answer within " + std::to_string(AddMs(FTimeout, LatencyMs())) + " ms, " +
                   std::to_string(NowMs() - startedMs) + " ms spent";
  else
    FOpenFailure = "identity `" + id + "` does not match `" + FSpec->FID + "`";
  if (FSpec->FKind == lkUSB)
    retry = !retry;
  FSock->Close();
  return false;
}

bool TKorLink::Open()
{
  Close();
  // Named as it opens, since settings may change between making and opening.
  FLog.Name = Name();
  LogOpening(FLog);
  bool retry = false;
  bool result = false;
  const int64_t started = NowMs();
  do {
    result = OpenAttempt(retry, started);
  } while (retry && !result);
  if (!result) {
    FOpen = false;
    LogClosed(FLog, FOpenFailure);
  }
  return result;
}

void TKorLink::Close()
{
  if (FOpen) {
    LogClosed(FLog);
    FSock->Close();
    FIdent->ClearCache();
    FOpen = false;
  }
}

std::string TKorLink::ReadIdent()
{
  return FIdent->Read();
}

std::string TKorLink::ReadVendor()
{
  return FVendor->Read();
}

std::string TKorLink::ReadString8()
{
  std::string value = FString8->Read();
  if (value.empty()) {
    FString8->Write(ReadIdent());
    value = FString8->Read();
  }
  return value;
}

std::string TKorLink::ReadString4()
{
  return FString4->Read();
}

} // namespace korlink
