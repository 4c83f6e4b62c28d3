#pragma once
// Pieces shared by the two ways korvane-sim serves its instrument: an owned
// file descriptor, the stop signals as a pollable descriptor, diagnostics, and
// the instrument itself with the faults the simulator can inject.
#include "KorVirtual/KorVM.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanesim {

class TUniqueFd {
public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : FFd(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : FFd(other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept;
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release();
  void Reset(int fd = -1);

private:
  int FFd = -1;
};

// SIGINT, SIGTERM and SIGHUP, blocked and delivered through a descriptor so the
// serving loops can wait for them together with their input. Must be made
// before anything that needs cleaning up, so a stop signal never kills the
// process half-way.
class TStopSignals {
public:
  TStopSignals();
  int Fd() const { return FFd.Get(); }
  // True once a stop signal has arrived (reads it off the descriptor).
  bool Raised();

private:
  TUniqueFd FFd;
  bool FRaised = false;
};

// Diagnostics, written to stderr only with --verbose.
void SetVerbose(bool on);
void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Errors always go to stderr.
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct TFaults {
  uint64_t CorruptEcho = 0; // flip bit 0 of the Nth echoed byte (counting from 1) once; 0: never
  uint64_t ExitAfter = 0;   // stop taking input after this many bytes; 0: never
};

// What answers the host: the command-language interpreter, or a recorded
// dialogue played back.
class TSimInstrument {
public:
  virtual ~TSimInstrument() = default;
  // The output for one input byte; its first byte is the byte's echo.
  virtual std::string Take(char byte) = 0;
  // Output once the input at hand has been taken; nothing unless the
  // instrument answers whole commands rather than bytes.
  virtual std::string Settle() { return {}; }
};

// The interpreter with the identity `id`. With a `flash` file, its memory
// starts as the file holds it and every change is written back at once, so
// that a simulator killed and started again is the same instrument, device
// strings and all; std::runtime_error when the file cannot be used.
std::unique_ptr<TSimInstrument> MakeInterpreter(std::string_view id, const std::string& flash = {});

// The instrument with fault injection. Input is fed one byte at a time so
// each byte's echo can be told apart from the reply that follows it.
class TSimDevice {
public:
  TSimDevice(std::unique_ptr<TSimInstrument> instrument, TFaults faults);
  // Processes as much of `input` as the exit-after limit allows and returns
  // the instrument's output for it.
  std::string Feed(std::string_view input);
  // True once the exit-after limit has been reached.
  bool Done() const { return FFaults.ExitAfter != 0 && FTaken >= FFaults.ExitAfter; }
  // Input bytes still to take before the exit-after limit (or a large number).
  uint64_t Room() const;

private:
  std::unique_ptr<TSimInstrument> FInstrument;
  TFaults FFaults;
  uint64_t FTaken = 0;
  uint64_t FEchoed = 0;
};

// Settings every serving mode shares, from the common command-line options.
struct TSimSettings {
  std::string Id = "QM001003";
  TFaults Faults;
  unsigned ByteDelayUs = 0; // pause after each input byte, to emulate a slow line
  std::string Replay;       // a dialogue log to play back instead of interpreting commands
  std::string ReplayLink;   // the link of that log to play back; empty: the first
  std::string Flash;        // a file that keeps the instrument's memory across runs; empty: none
};

// The instrument the settings ask for; std::runtime_error when a log to
// replay cannot be read or holds no dialogue of the link.
std::unique_ptr<TSimInstrument> MakeInstrument(const TSimSettings& settings);

// The ways to serve the instrument. Each mode adds its own options to the
// application and registers the option that selects it; exactly one mode
// must be chosen on the command line.
class TSimModes {
public:
  // Runs the mode until a stop signal or a fault ends it; returns the exit code.
  using TServe = std::function<int(const TSimSettings&, TStopSignals&)>;

  explicit TSimModes(CLI::App& app) : FApp(app) {}
  CLI::App& App() { return FApp; }
  void Add(CLI::Option* selector, TServe serve);
  // After parsing: runs the chosen mode, or reports that none or several were chosen.
  int Run(const TSimSettings& settings);

private:
  struct TMode {
    CLI::Option* Selector;
    TServe Serve;
  };
  CLI::App& FApp;
  std::vector<TMode> FModes;
};

} // namespace korvanesim
