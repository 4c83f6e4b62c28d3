/*
 * Gives the serving modes what they share: owned descriptors, stop signals, diagnostics, the
 * choice of a mode and the instrument with its injected faults. TSimModes::Run sets up the stop
 * signals first, then hands them with the settings to the one chosen mode. A TSimDevice passes
 * host input byte by byte to its instrument, counts the bytes and may damage one echo. The
 * interpreter made here, when given a flash file, saves changed memory before the answer to that
 * byte is returned.
 */
#include "SimCommon.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace korvanesim {

TUniqueFd& TUniqueFd::operator=(TUniqueFd&& other) noexcept
{
  if (this != &other)
    Reset(other.Release());
  return *this;
}

int TUniqueFd::Release()
{
  const int fd = FFd;
  FFd = -1;
  return fd;
}

// Closes the held descriptor before storing fd, so fd must not be the one already held. The
// default -1 only closes and leaves the object empty.
void TUniqueFd::Reset(int fd)
{
  if (FFd >= 0)
    ::close(FFd);
  FFd = fd;
}

TStopSignals::TStopSignals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked signals stay pending for the signalfd; unblocked ones would still take their default
  // action.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::runtime_error("cannot block stop signals");
  FFd.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!FFd.Valid())
    throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  // A peer that goes away must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool TStopSignals::Raised()
{
  signalfd_siginfo info;
  // Reading consumes a signal, so FRaised remembers it for later calls. The descriptor is
  // non-blocking: the loop ends when nothing is pending.
  while (::read(FFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    Verbose("signal %u", info.ssi_signo);
    FRaised = true;
  }
  return FRaised;
}

namespace {
bool GVerbose = false;

void Print(const char* prefix, const char* format, va_list args)
{
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}
} // namespace

void SetVerbose(bool on)
{
  GVerbose = on;
}

void Verbose(const char* format, ...)
{
  if (!GVerbose)
    return;
  va_list args;
  va_start(args, format);
  Print("korvane-sim: ", format, args);
  va_end(args);
}

void Error(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  Print("korvane-sim: error: ", format, args);
  va_end(args);
}

void TSimModes::Add(CLI::Option* selector, TServe serve)
{
  FModes.push_back({selector, std::move(serve)});
}

int TSimModes::Run(const TSimSettings& settings)
{
  std::string names;
  std::vector<const TMode*> chosen;
  for (const TMode& mode : FModes) {
    names += (names.empty() ? "" : ", ") + mode.Selector->get_name();
    if (mode.Selector->count() > 0)
      chosen.push_back(&mode);
  }
  // Neither selector given leaves chosen empty, two given leave two entries; both cases return 2
  // before any signal is blocked.
  if (chosen.size() != 1) {
    Error("choose exactly one of %s", names.c_str());
    return 2;
  }
  // Before anything that needs cleaning up: a stop signal must never end the
  // process half-way.
  TStopSignals stop;
  return chosen.front()->Serve(settings, stop);
}

namespace {

// The virtual device with its memory kept in a file.
class TFlashVM : public korlink::TKorVM {
public:
  TFlashVM(std::string_view id, std::string path) : TKorVM(id), FPath(std::move(path))
  {
    std::ifstream in(FPath, std::ios::binary);
    if (in) {
      std::array<char, 256> bytes{};
      // A shorter file fails the read, and the peek catches a longer one.
      if (!in.read(bytes.data(), bytes.size()) || in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error(FPath + ": not a memory image of 256 bytes");
      std::memcpy(FMemory.data(), bytes.data(), bytes.size());
    }
    // The starting memory counts as saved, so without a change no file is written.
    FSaved = FMemory;
  }
  // Writes the memory back when it changed, through a file of its own that
  // then replaces the old one, so that a kill never leaves half an image.
  void SaveChanges()
  {
    if (FMemory == FSaved)
      return;
    const std::string temporary = FPath + ".new";
    {
      // The inner block closes the stream before the rename. A failed flush throws while the old
      // image is still in place.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(FMemory.data()), static_cast<std::streamsize>(FMemory.size()));
      if (!out.flush())
        throw std::runtime_error(temporary + ": cannot be written");
    }
    if (std::rename(temporary.c_str(), FPath.c_str()) != 0)
      throw std::runtime_error(FPath + ": " + std::strerror(errno));
    // Set only after the rename, so after a failed save the next call still sees a difference.
    FSaved = FMemory;
  }

private:
  std::string FPath;
  std::array<uint8_t, 256> FSaved{};
};

class TInterpreter : public TSimInstrument {
public:
  TInterpreter(std::string_view id, const std::string& flash)
  {
    if (flash.empty()) {
      FVM = korlink::TKorVM::CreateDevice(id);
    } else {
      auto kept = std::make_unique<TFlashVM>(id, flash);
      FFlash = kept.get();
      FVM = std::move(kept);
    }
  }
  std::string Take(char byte) override
  {
    FVM->Process(std::string_view(&byte, 1));
    if (FFlash != nullptr)
      FFlash->SaveChanges();
    return FVM->ReadOutput(0);
  }

private:
  std::unique_ptr<korlink::TKorVM> FVM;
  TFlashVM* FFlash = nullptr; // FVM, when its memory is kept
};

} // namespace

std::unique_ptr<TSimInstrument> MakeInterpreter(std::string_view id, const std::string& flash)
{
  return std::make_unique<TInterpreter>(id, flash);
}

TSimDevice::TSimDevice(std::unique_ptr<TSimInstrument> instrument, TFaults faults)
    : FInstrument(std::move(instrument)), FFaults(faults)
{
}

uint64_t TSimDevice::Room() const
{
  if (FFaults.ExitAfter == 0)
    return std::numeric_limits<uint64_t>::max();
  // With ExitAfter 10 and 7 bytes taken, 3 remain.
  return FTaken >= FFaults.ExitAfter ? 0 : FFaults.ExitAfter - FTaken;
}

std::string TSimDevice::Feed(std::string_view input)
{
  std::string out;
  for (char byte : input) {
    if (Done())
      break;
    ++FTaken;
    std::string piece = FInstrument->Take(byte);
    // Every byte the instrument takes is echoed first, so piece[0] is the echo.
    if (!piece.empty() && ++FEchoed == FFaults.CorruptEcho) {
      // Flipping bit 0 turns an echoed 'A' (0x41) into '@' (0x40). FEchoed runs on across calls,
      // so this happens once.
      piece[0] = static_cast<char>(piece[0] ^ 0x01);
      Verbose("corrupted echo byte %llu", static_cast<unsigned long long>(FEchoed));
    }
    out += piece;
  }
  // Settle runs once per Feed, even when the limit cut the input short.
  out += FInstrument->Settle();
  return out;
}

} // namespace korvanesim
