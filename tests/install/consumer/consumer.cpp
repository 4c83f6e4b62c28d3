// Uses both the C++ entry points (errors as exceptions) and the C interface.
#include <cstdio>
#include <stdexcept>

#include <korlink.h>

#include "KorCon/KorLinkApi.h"

int main()
{
  korlink::LinkInit();
  char name[korlink::LinkNameCapacity];
  bool threw = false;
  try {
    korlink::LinkName(-1, name);
  } catch (const std::out_of_range&) {
    threw = true;
  }
  ::LinkName(-1, name); // the C form keeps the error instead
  const bool kept = ::LinkLastError()[0] != '\0';
  const int32_t count = korlink::LinkAvailable(-1);
  korlink::LinkDone();
  if (!threw || !kept || count != 0) {
    std::fprintf(stderr, "unexpected results from the installed library\n");
    return 1;
  }
  std::puts("consumer found KorLink");
  return 0;
}
