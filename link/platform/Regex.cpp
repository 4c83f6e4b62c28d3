#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"

#include <pcre2.h>

namespace korlink {

namespace {

std::string ErrorText(int code)
{
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0)
    return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// One JIT stack per thread, grown on demand up to its limit. The match context
// is shared by every thread, so the stack is found through this callback
// rather than assigned to the context.
struct TJitStack {
  pcre2_jit_stack* Stack = nullptr;
  ~TJitStack()
  {
    if (Stack != nullptr)
      pcre2_jit_stack_free(Stack);
  }
};

constexpr size_t JitStackStart = 32 * 1024;
constexpr size_t JitStackMax = 4 * 1024 * 1024;

pcre2_jit_stack* ThreadJitStack(void*)
{
  thread_local TJitStack holder;
  if (holder.Stack == nullptr)
    holder.Stack = pcre2_jit_stack_create(JitStackStart, JitStackMax, nullptr);
  return holder.Stack; // null falls back to PCRE2's small built-in stack
}

// "\s" is space, tab, LF, CR and FF; PCRE2 adds the vertical tab, so both
// "\s" and "\S" are spelt out as byte classes before compiling. A backslash
// escape is copied as a pair, so "\\s" stays a backslash and an "s".
std::string SpellOutBlanks(std::string_view pattern)
{
  static constexpr std::string_view Blanks = "\\t\\n\\f\\r ";
  static constexpr std::string_view NonBlanks = "\\x00-\\x08\\x0b\\x0e-\\x1f\\x21-\\xff";
  std::string out;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char escaped = pattern[++i];
      if (escaped == 's')
        out += inClass ? std::string(Blanks) : "[" + std::string(Blanks) + "]";
      else if (escaped == 'S')
        out += inClass ? std::string(NonBlanks) : "[^" + std::string(Blanks) + "]";
      else
        out += {c, escaped};
      continue;
    }
    out += c;
    if (!inClass && c == '[') {
      inClass = true;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^')
        out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']')
        out += pattern[++i];
    } else if (inClass && c == ']') {
      inClass = false;
    }
  }
  return out;
}

struct TCodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct TCompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct TMatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

} // namespace

struct TRegex::TImpl {
  std::unique_ptr<pcre2_code, TCodeFree> Code;
  std::unique_ptr<pcre2_match_context, TMatchContextFree> Context;
};

std::string TRegexMatch::Group(int index) const
{
  if (index < 0 || static_cast<size_t>(index) >= FGroups.size())
    return {};
  return FGroups[static_cast<size_t>(index)];
}

TRegex::TRegex(std::string_view pattern, bool caseless) : FSource(pattern), FImpl(std::make_unique<TImpl>())
{
  std::unique_ptr<pcre2_compile_context, TCompileContextFree> compileContext(
      pcre2_compile_context_create(nullptr));
  if (!compileContext)
    throw ERegex("out of memory compiling a pattern");
  // Fixed rather than PCRE2's build-time default, so "." behaves the same everywhere.
  pcre2_set_newline(compileContext.get(), PCRE2_NEWLINE_LF);

  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  const uint32_t options = caseless ? PCRE2_CASELESS : 0;
  const std::string spelt = SpellOutBlanks(pattern);
  FImpl->Code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spelt.data()), spelt.size(), options,
                                  &errorCode, &errorOffset, compileContext.get()));
  if (!FImpl->Code)
    throw ERegex(ErrorText(errorCode) + " at offset " + std::to_string(errorOffset) +
                 (spelt == pattern ? std::string() : " of " + spelt));

  // The JIT is an optimisation only: without it the interpreter does the same work.
  (void)pcre2_jit_compile(FImpl->Code.get(), PCRE2_JIT_COMPLETE);

  FImpl->Context.reset(pcre2_match_context_create(nullptr));
  if (!FImpl->Context)
    throw ERegex("out of memory compiling a pattern");
  pcre2_set_match_limit(FImpl->Context.get(), MatchLimit);
  pcre2_set_depth_limit(FImpl->Context.get(), DepthLimit);
  pcre2_set_heap_limit(FImpl->Context.get(), HeapLimitKiB);
  pcre2_jit_stack_assign(FImpl->Context.get(), ThreadJitStack, nullptr);
}

TRegex::~TRegex() = default;

int TRegex::CaptureCount() const
{
  uint32_t count = 0;
  pcre2_pattern_info(FImpl->Code.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  return static_cast<int>(count);
}

TRegexMatch TRegex::Search(std::string_view subject) const
{
  // Match data per call: the compiled code and the context are only read, so
  // concurrent searches on one object share nothing that is written.
  std::unique_ptr<pcre2_match_data, TMatchDataFree> data(
      pcre2_match_data_create_from_pattern(FImpl->Code.get(), nullptr));
  if (!data)
    throw ERegex("out of memory matching a pattern");

  // PCRE2 wants a non-null subject pointer even for an empty subject.
  static const char empty = 0;
  const auto* start = reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : &empty);
  const int rc =
      pcre2_match(FImpl->Code.get(), start, subject.size(), 0, 0, data.get(), FImpl->Context.get());

  TRegexMatch result;
  if (rc == PCRE2_ERROR_NOMATCH)
    return result;
  if (rc < 0)
    throw ERegex(ErrorText(rc));

  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  result.FMatched = true;
  result.FGroups.resize(pairs);
  // Pairs past rc took no part in the match; PCRE2 leaves them unset.
  for (uint32_t i = 0; i < pairs && static_cast<int>(i) < rc; ++i) {
    const PCRE2_SIZE from = ovector[2 * i];
    const PCRE2_SIZE to = ovector[2 * i + 1];
    if (from != PCRE2_UNSET && to != PCRE2_UNSET && from <= to && to <= subject.size())
      result.FGroups[i].assign(subject.data() + from, to - from);
  }
  return result;
}

} // namespace korlink
