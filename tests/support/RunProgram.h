#pragma once
// Runs a built program as a child process, without a shell (so any byte of an
// argument passes unchanged), and captures what it prints.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korlink::test {

struct TProgramRun {
  int Exit = -1;
  std::string Out, Err;
};

namespace detail {

struct TFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TTempFile = std::unique_ptr<std::FILE, TFileCloser>;

inline TTempFile MakeTempFile()
{
  TTempFile file(std::tmpfile());
  if (!file)
    throw std::runtime_error(std::string("tmpfile: ") + std::strerror(errno));
  return file;
}

inline std::string ReadAll(std::FILE* file)
{
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, n);
  return text;
}

} // namespace detail

// Runs `program` with `args`; `input` on its standard input when given, else
// the test's own. KORLINK_TRACE is removed from its environment so that trace
// lines never mix into what it prints. Standard output and error come back
// whole once it has ended.
inline TProgramRun RunProgram(const char* program, const std::vector<std::string>& args,
                              const std::optional<std::string>& input = std::nullopt)
{
  const detail::TTempFile out = detail::MakeTempFile(), err = detail::MakeTempFile();
  detail::TTempFile in;
  if (input) {
    in = detail::MakeTempFile();
    std::fwrite(input->data(), 1, input->size(), in.get());
    std::fflush(in.get());
    std::rewind(in.get());
  }
  // Everything the child needs is made before the fork: after it, the child
  // only redirects and runs the program.
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "KORLINK_TRACE=", 14) != 0)
      environment.push_back(*e);
  environment.push_back(nullptr);
  const int inFd = in ? ::fileno(in.get()) : -1, outFd = ::fileno(out.get()), errFd = ::fileno(err.get());

  const pid_t child = ::fork();
  if (child == 0) {
    if (inFd >= 0)
      ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(program, argv.data(), environment.data());
    ::_exit(127);
  }
  TProgramRun run;
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << program << " did not exit normally";
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Out = detail::ReadAll(out.get());
  run.Err = detail::ReadAll(err.get());
  return run;
}

} // namespace korlink::test
