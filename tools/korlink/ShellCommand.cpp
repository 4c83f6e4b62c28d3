// korlink shell: an interactive prompt on one link. Lines are sent as
// commands; lines beginning with ":" control the shell.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "CommandHistory.h"
#include "Commands.h"
#include "LinkSession.h"
#include "TextForms.h"

#if KORLINK_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace korlink::cli {

namespace {

constexpr const char* ShellHelp =
    R"(Every line is sent to the current link as a command and its reply printed as
one line. Lines beginning with ":" control the shell:
  :links              list the open links; "*" marks the current one
  :link INDEX|NAME    switch to another link
  :layer N            0 direct link, 1 command pipe, 2 and more: wrapped again
  :hex [on|off]       show replies as hex (no argument: toggle)
  :timeout MS         quiet time that ends a reply
  :help               this text
  :quit               close every link and leave (Ctrl-D does the same)
)";

// A read loop over one session: Run takes lines from ReadLine and passes those starting with ":"
// to Control and the others to Send. Control changes the shell's own copy of the options and the
// current index, and both apply from the next command on. The session is held by reference and
// must outlive the shell.
class TShell {
public:
  TShell(TLinkSession& session, TLinkOptions options)
      : FSession(session), FOptions(std::move(options)), FInteractive(::isatty(STDIN_FILENO) != 0)
  {
    // Resolved in the constructor, so an exception for a bad --link ends the command before any
    // prompt. The same exception from ":link" is only told, because Run catches it.
    FIndex = FSession.Resolve(FOptions.Link);
  }

  // Readline keeps its history in process-wide state, not in this object, so it has to be emptied
  // explicitly.
  ~TShell()
  {
#if KORLINK_HAVE_READLINE
    ::clear_history();
#endif
  }

  void Run()
  {
    // Only a terminal gets the list and the hint, so the output of a script begins with its first
    // reply.
    if (FInteractive) {
      ListLinks();
      RecallHistory();
      std::cout << "Type :help for the shell's own commands, Ctrl-D to leave." << std::endl;
    }
    std::string line;
    while (ReadLine(line)) {
      if (line.empty())
        continue;
      // No error ends the session: each is told, and the next line is read.
      try {
        // Empty lines were skipped above, so line[0] exists. Control gets the text without its
        // colon, and false from it is the one way out of the loop besides the end of input.
        if (line[0] == ':') {
          if (!Control(line.substr(1)))
            break;
        } else {
          Send(line);
        }
      } catch (const std::exception& failure) {
        std::cerr << "korlink: " << failure.what() << std::endl;
      }
    }
    // After Ctrl-D the cursor still stands behind the prompt, and this moves the caller's own
    // prompt to a fresh line.
    if (FInteractive)
      std::cout << std::endl;
  }

  // A link met a fault during the session.
  bool Faulted() const { return FFaulted; }

private:
  std::string Prompt() const
  {
    // Link 0 at layer 2 with hex on gives "korlink[0 pipe 2 hex]> "; layers of 0 and below are not
    // shown.
    return "korlink[" + std::to_string(FIndex) +
           (FOptions.Layer > 0 ? " pipe " + std::to_string(FOptions.Layer) : "") +
           (FOptions.Hex ? " hex" : "") + "]> ";
  }

  bool ReadLine(std::string& line)
  {
#if KORLINK_HAVE_READLINE
    // Input that is not a terminal goes past readline to std::getline, even in a build that has
    // readline.
    if (FInteractive) {
      // Readline returns a malloc'ed line that the caller must free, or null at the end of input.
      // The text is copied first, then freed.
      char* text = ::readline(Prompt().c_str());
      if (text == nullptr)
        return false;
      line = text;
      std::free(text);
      // Commands come back from the history file as they are sent; the
      // shell's own lines are kept for this session only.
      if (!line.empty() && line[0] == ':')
        ::add_history(line.c_str());
      return true;
    }
#endif
    // The prompt has no line end, so it needs the flush to be seen before the read waits.
    if (FInteractive)
      std::cout << Prompt() << std::flush;
    // A last line without a line break still counts as read; the result is false only once nothing
    // is left.
    return static_cast<bool>(std::getline(std::cin, line));
  }

  // The readline history of an interactive shell is the current link's
  // commands from the history file that the console shares.
  void RecallHistory()
  {
#if KORLINK_HAVE_READLINE
    ::clear_history();
    // Caught here because Run also calls this outside its loop's try, where an exception from an
    // unreadable history would end the shell.
    try {
      for (const std::string& command :
           TCommandHistory(TCommandHistory::DefaultPath()).Load(FSession.Name(FIndex)))
        ::add_history(command.c_str());
    } catch (const std::exception& failure) {
      std::cerr << "korlink: " << failure.what() << std::endl;
    }
#endif
  }

  void Remember(const std::string& command)
  {
#if KORLINK_HAVE_READLINE
    // Commands fed from a script leave the history file alone.
    if (!FInteractive)
      return;
    ::add_history(command.c_str());
    // Send calls this before the exchange, so a history that cannot be written is told and the
    // command still goes out.
    try {
      TCommandHistory(TCommandHistory::DefaultPath()).Add(FSession.Name(FIndex), command);
    } catch (const std::exception& failure) {
      std::cerr << "korlink: " << failure.what() << std::endl;
    }
#endif
  }

  void Send(const std::string& command)
  {
    // Remembered before it is sent, so a command whose exchange throws can still be recalled and
    // corrected.
    Remember(command);
    const TExchange exchange = FSession.Exchange(FIndex, command, FOptions.Layer, FOptions.TimeoutMs, FOptions.Framed);
    std::cout << (FOptions.Hex ? HexForm(exchange.Reply) : TextForm(exchange.Reply)) << std::endl;
    // The flag is never reset, so one fault anywhere in the session makes the exit status 1 even
    // if later commands succeed.
    if (!exchange.Fault.empty()) {
      FSession.TellFault(FIndex, exchange.Fault);
      FFaulted = true;
    }
  }

  void ListLinks()
  {
    for (int32_t i = 0; i < FSession.Count(); ++i)
      std::cout << (i == FIndex ? "* [" : "  [") << i << "] " << Printable(FSession.Name(i)) << '\n';
    std::cout.flush();
  }

  // Accepts a whole number with nothing but white space after it: "12 " gives 12, while "12x" and
  // an empty text are refused. The range is checked on the long, before the cast narrows it.
  static int32_t Number(const std::string& text, int32_t low, int32_t high, const std::string& what)
  {
    std::istringstream in(text);
    long value = 0;
    if (!(in >> value) || !(in >> std::ws).eof() || value < low || value > high)
      throw ECommandFailed(1, what + " must be a number from " + std::to_string(low) + " to " +
                                  std::to_string(high) + ": " + Printable(text));
    return static_cast<int32_t>(value);
  }

  // Handles one ":" line; false to leave the shell.
  bool Control(const std::string& text)
  {
    std::istringstream in(text);
    std::string word;
    in >> word;
    // The argument is the rest of the line with its inner spaces kept, so a link name may contain
    // spaces. Without an argument it stays empty.
    std::string argument;
    std::getline(in >> std::ws, argument);
    if (word == "quit" || word == "exit" || word == "q")
      return false;
    if (word == "help" || word == "?") {
      std::cout << ShellHelp << std::flush;
    } else if (word == "links") {
      ListLinks();
    } else if (word == "link") {
      // If Resolve throws, the assignment does not happen and the old link stays current.
      FIndex = FSession.Resolve(argument);
      ListLinks();
      // History is kept by link name, so the recalled commands have to be replaced along with the
      // link.
      RecallHistory();
    } else if (word == "layer") {
      FOptions.Layer = Number(argument, -1, 64, "the layer");
    } else if (word == "hex") {
      if (argument.empty())
        FOptions.Hex = !FOptions.Hex;
      else if (argument == "on" || argument == "off")
        FOptions.Hex = argument == "on";
      else
        throw ECommandFailed(1, ":hex takes on or off");
    } else if (word == "timeout") {
      FOptions.TimeoutMs = Number(argument, 1, 600000, "the timeout");
    } else {
      throw ECommandFailed(1, "unknown shell command :" + Printable(word) + " (try :help)");
    }
    return true;
  }

  TLinkSession& FSession;
  TLinkOptions FOptions;
  const bool FInteractive;
  int32_t FIndex = 0;
  bool FFaulted = false;
};

void RunShell(const TLinkOptions& options)
{
  TLinkSession session(GlobalOptions().Probe);
  // The plain limit is used here, not ScanLimitFor as in the send command, because ":link" can
  // later switch to any link that was opened.
  if (session.Scan(options.Limit, false) == 0)
    throw ECommandFailed(1, "no instrument answered (probe lines from " +
                                Printable(session.Probe().Source()) + ")");
  // Declared after the session and so destroyed before it, which keeps the shell's reference valid
  // throughout.
  TShell shell(session, options);
  shell.Run();
  // Leaving closes every link, in the order they were opened.
  if (shell.Faulted())
    throw ECommandFailed(1, ""); // each fault has been told
}

} // namespace

void AddShellCommand(CLI::App& app)
{
  auto options = std::make_shared<TLinkOptions>();
  CLI::App* command = app.add_subcommand("shell", "Interactive prompt on one instrument");
  // The text that ":help" prints also opens the footer, so the two cannot drift apart.
  command->footer(std::string(ShellHelp) + R"(
Without a terminal on stdin the shell reads lines without prompts, so it can
be fed a script:  printf '?\n:hex\n?\n' | korlink shell

No error ends the session. A fault on the link (the instrument hung up, an
echo did not match, no echo came, queued commands were discarded) is told on
stderr as "korlink: [INDEX] NAME: what happened"; a command without a reply
within the timeout just prints an empty line.

Exit status 0, 1 when a link met a fault during the session or no link
opened, 2 for a usage error or a probe file that cannot be read.
)");
  AddProbeOption(*command);
  AddTraceOption(*command);
  AddExchangeOptions(*command, *options);
  command->add_option("--limit", options->Limit, "Stop opening links once this many are open")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  command->callback([options] { RunShell(*options); });
}

} // namespace korlink::cli
