/* The smallest user of an installed library: built with pkg-config. */
#include <stdio.h>
#include <string.h>

#include <korlink.h>

int main(void)
{
  char name[KORLINK_NAME_CAPACITY];
  LinkInit();
  const bool located = LinkLoadProbe(NULL);
  const int32_t count = LinkAvailable(-1);
  LinkName(0, name);
  LinkDone();
  if (located || count != 0 || name[0] != '\0' || strcmp(LinkLastError(), "") != 0) {
    fprintf(stderr, "unexpected results from the installed library\n");
    return 1;
  }
  puts("hello from an installed korlink");
  return 0;
}
