// Feeds arbitrary bytes to the probe-line parser. Besides the sanitizers'
// checks it asserts what the connection manager and the links rely on: the
// name (FullText) of a valid line reads back as a valid line with the same
// name, kind and port, and a spec reused for many lines names each one the same
// whatever line came before.
#include "KorSpec/KorLinkSpec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
  if (!condition)
    std::abort();
}

// Lines of each kind whose fields a following line may find left over.
constexpr const char* Histories[] = {"UDP:unit7:4002:00A5:QN", "NIL: QN000120 : SERIAL01 : VENDOR01",
                                     "USB:/dev/ttyUSB3:9600:QM"};

// The fields that say which instrument a link reaches and how. A demo
// keyword is not restored (the name carries the endpoint's host), so a UDP
// address counts only where no host was named.
bool SamePort(const korlink::TKorLinkSpec& a, const korlink::TKorLinkSpec& b)
{
  using namespace korlink;
  if (a.FKind != b.FKind)
    return false;
  switch (a.FKind) {
  case lkTTY:
  case lkUSB: return a.FPortName == b.FPortName && a.FPort == b.FPort && a.FBaud == b.FBaud && a.FID == b.FID;
  case lkUDP:
  case lkMCAST:
    return a.FHost == b.FHost && (!a.FHost.empty() || a.FAddress == b.FAddress) && a.FPort == b.FPort &&
           a.FTag == b.FTag && a.FID == b.FID;
  case lkNIL: return a.FID == b.FID && a.FSerialNo == b.FSerialNo && a.FVendor == b.FVendor;
  case lkREMOTE: return a.FRemoteServer == b.FRemoteServer && a.FRemoteName == b.FRemoteName;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // Specs parsed into again and again, as the manager does: whatever the
  // previous line left behind, the result must be the same. Made once, since
  // compiling the patterns per input would cost more than the parsing.
  static korlink::TKorLinkSpec reused;
  static korlink::TKorLinkSpec other;
  reused.Parse(line);
  for (const char* history : Histories) {
    other.Parse(history);
    other.Parse(line);
    Check(other.FValid == reused.FValid);
    Check(other.FullText() == reused.FullText());
    Check(other.ShortText() == reused.ShortText());
  }
  if (!reused.FValid) {
    Check(reused.FullText().empty() && reused.ShortText().empty());
    return 0;
  }

  static korlink::TKorLinkSpec again;
  const std::string name = reused.FullText();
  again.Parse(name);
  Check(again.FValid);
  Check(again.FullText() == name);
  Check(again.ShortText() == reused.ShortText());
  Check(SamePort(again, reused));
  return 0;
}
