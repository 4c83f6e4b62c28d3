/*
 * The library as a C program sees it: korlink.h compiled as C, linked against
 * the shared library. Two simulated instruments from a probe file in a
 * temporary configuration directory; no serial port or network is opened.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korlink.h"

_Static_assert(sizeof(bool) == 1, "Boolean results are one byte");

static int failures = 0;

#define CHECK(cond)                                                                                          \
  do {                                                                                                       \
    if (!(cond)) {                                                                                           \
      fprintf(stderr, "%s:%d: check failed: %s (last error: \"%s\")\n", __FILE__, __LINE__, #cond,           \
              LinkLastError());                                                                              \
      ++failures;                                                                                            \
    }                                                                                                        \
  } while (0)

#define CHECK_OK() CHECK(LinkLastError()[0] == '\0')
#define CHECK_ERROR(text) CHECK(strstr(LinkLastError(), (text)) != NULL)

static const char NameA[] = "NIL:QM001003:SIMULATE:TALVENOR";
static const char NameB[] = "NIL:QM001004:LONGNAME:TALVENOR";
static const char Identity[] = "\rQM001003\r";

static char root[] = "/tmp/korlink-capi-XXXXXX";

static void write_file(const char* path, const char* text)
{
  FILE* f = fopen(path, "wb");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) {
    perror(path);
    exit(2);
  }
}

static void make_home(void)
{
  char path[512];
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    exit(2);
  }
  snprintf(path, sizeof path, "%s/korvane", root);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/lock", root);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/korvane/capi.prb", root);
  write_file(path, "# two simulated instruments\nNIL:\nNIL: QM001004 : LONGNAME\n");
  snprintf(path, sizeof path, "%s/korvane/dir.prb", root);
  mkdir(path, 0700);
  setenv("XDG_CONFIG_HOME", root, 1);
  setenv("HOME", root, 1);
  snprintf(path, sizeof path, "%s/lock", root);
  setenv("KORLINK_LOCK_DIR", path, 1);
}

static void remove_home(void)
{
  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0)
    fprintf(stderr, "could not remove %s\n", root);
}

static bool all_bytes(const char* buffer, size_t size, char value)
{
  for (size_t i = 0; i < size; ++i)
    if (buffer[i] != value)
      return false;
  return true;
}

static void* other_thread_error(void* result)
{
  *(bool*)result = LinkLastError()[0] == '\0';
  return NULL;
}

static void probe_and_scan(void)
{
  CHECK(!LinkLoadProbe(NULL)); /* nothing located yet */
  CHECK(!LinkLoadProbe("absent.prb"));
  CHECK_OK();
  CHECK(LinkLoadProbe("capi.prb"));
  CHECK(LinkLoadProbe(NULL)); /* keeps what the last load located */
  CHECK(LinkLoadProbe(""));   /* reads the same file again */

  CHECK(!LinkLoadProbe("dir.prb"));
  CHECK_ERROR("dir.prb");
  CHECK_ERROR("Is a directory");
  CHECK(LinkLoadProbe("capi.prb"));
  CHECK_OK();

  CHECK(LinkAvailable(-1) == 0);
  CHECK(LinkScan(100) == 2);
  CHECK(LinkAvailable(-1) == 2);
  CHECK(LinkAvailable(-7) == 2);
  CHECK(LinkScan(100) == -1); /* links are open */
  CHECK(LinkAvailable(-1) == 2);
}

static void check_contains(const char* text, const char* part)
{
  if (strstr(text, part) == NULL) {
    fprintf(stderr, "missing %s in %s\n", part, text);
    ++failures;
  }
}

/* The texts that explain a scan and a link, and the serial devices. */
static void texts(void)
{
  const char* report = LinkScanReport();
  CHECK_OK();
  check_contains(report, "{\"line\":1,\"text\":\"# two simulated instruments\",\"link\":null,\"name\":null,"
                         "\"reason\":\"comment\"}");
  check_contains(report, "{\"line\":2,\"text\":\"NIL:\",\"link\":0,\"name\":\"NIL:QM001003:SIMULATE:TALVENOR\","
                         "\"reason\":null}");
  check_contains(report, "{\"line\":3,\"text\":\"NIL: QM001004 : LONGNAME\",\"link\":1,");

  char expected[1024];
  snprintf(expected, sizeof expected,
           "{\"located\":\"%s/korvane/capi.prb\",\"from_file\":true,\"search_path\":[\"%s/korvane\",\"%s/."
           "korvane/config\",\"/etc/korvane\"]}",
           root, root, root);
  CHECK(strcmp(LinkProbeFile(), expected) == 0);

  /* A name with a "/" is a path, not searched for. */
  char path[600];
  snprintf(path, sizeof path, "%s/korvane/capi.prb", root);
  CHECK(LinkLoadProbe(path));
  CHECK(!LinkLoadProbe("korvane/capi.prb")); /* relative to the working directory */
  CHECK_OK();
  check_contains(LinkProbeFile(), "{\"located\":null,\"from_file\":false,");
  CHECK(LinkLoadProbe(path));

  CHECK(strcmp(LinkFault(0), "") == 0);
  CHECK(strcmp(LinkFault(2), "") == 0);
  CHECK_OK();
  CHECK(strcmp(LinkFault(-1), "") == 0);
  CHECK_ERROR("out of bounds");
  CHECK(strcmp(LinkFaults(0), "[]") == 0);
  CHECK(strcmp(LinkFaults(2), "[]") == 0);
  CHECK_OK();
  CHECK(strcmp(LinkFaults(-1), "[]") == 0);
  CHECK_ERROR("out of bounds");

  setenv("KORLINK_SYSFS_ROOT", root, 1); /* no class/tty below it */
  CHECK(strcmp(LinkPorts(), "[]") == 0);
  CHECK_OK();
  unsetenv("KORLINK_SYSFS_ROOT");
}

static void names(void)
{
  char buffer[KORLINK_NAME_CAPACITY + 8];
  memset(buffer, 'x', sizeof buffer);
  CHECK(LinkName(0, buffer) == buffer);
  CHECK(strcmp(buffer, NameA) == 0);
  CHECK(strcmp(LinkName(1, buffer), NameB) == 0);

  memset(buffer, 'x', sizeof buffer);
  CHECK(LinkName(2, buffer) == buffer); /* not below the count: empty, quietly */
  CHECK(buffer[0] == '\0' && buffer[1] == 'x');
  CHECK_OK();

  memset(buffer, 'x', sizeof buffer);
  CHECK(LinkName(-1, buffer) == buffer); /* negative: a caught error */
  CHECK(buffer[0] == '\0' && buffer[1] == 'x');
  CHECK_ERROR("out of bounds");
  CHECK(LinkName(0, NULL) == NULL);
  CHECK(LinkLastError()[0] != '\0');

  /* The sized variant cuts the name and writes nothing past `size`. */
  const struct {
    int32_t size;
    const char* expected;
  } cases[] = {{5, "NIL:"}, {1, ""}, {31, NameA}, {12, "NIL:QM00100"}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    memset(buffer, 'x', sizeof buffer);
    CHECK(LinkNameSize(0, buffer, cases[i].size) == buffer);
    CHECK(strcmp(buffer, cases[i].expected) == 0);
    CHECK(all_bytes(buffer + cases[i].size, sizeof buffer - (size_t)cases[i].size, 'x'));
  }
  for (int32_t size = -1; size <= 0; ++size) {
    memset(buffer, 'x', sizeof buffer);
    CHECK(LinkNameSize(0, buffer, size) == buffer);
    CHECK(all_bytes(buffer, sizeof buffer, 'x'));
  }
  CHECK_OK();
}

/* Sends "?" and waits until the link has issued it and taken its echo, so
 * that exactly the 10-byte answer waits. */
static void ask_identity(int32_t index, int32_t layer)
{
  LinkCommand(index, "?", layer);
  for (int round = 0; round < 400 && LinkAvailable(index) != 10; ++round)
    usleep(5000);
  CHECK(LinkAvailable(index) == 10);
}

static void replies(void)
{
  enum { Pad = 16 };
  char buffer[10 + Pad];

  /* Layer -1 is the direct link: the identity comes back unwrapped. */
  for (int32_t index = 0; index < 2; ++index) {
    ask_identity(index, -1);
    memset(buffer, 'x', sizeof buffer);
    CHECK(LinkReceive(index, buffer, 10, 0));
    CHECK(memcmp(buffer, index == 0 ? Identity : "\rQM001004\r", 10) == 0);
    CHECK(all_bytes(buffer + 10, Pad, 'x'));
    CHECK(LinkAvailable(index) == 0);
  }

  /* Failed reads leave the buffer as it was. */
  ask_identity(0, 0);
  const struct {
    int32_t index, size, timeout;
    bool error;
  } failing[] = {
      {0, -1, 0, false},  /* negative size: the link is not touched */
      {0, 11, 50, false}, /* more than arrives */
      {2, 10, 0, false},  /* not below the count */
      {-1, 10, 0, true},  /* negative index: a caught error */
      {-1, -1, 0, false}, /* the size is checked first */
  };
  for (size_t i = 0; i < sizeof failing / sizeof failing[0]; ++i) {
    memset(buffer, 'x', sizeof buffer);
    CHECK(!LinkReceive(failing[i].index, buffer, failing[i].size, failing[i].timeout));
    CHECK(all_bytes(buffer, sizeof buffer, 'x'));
    CHECK((LinkLastError()[0] != '\0') == failing[i].error);
  }
  /* The reply is still there, and a read of exactly what waits gets it all. */
  const int32_t waiting = LinkAvailable(0);
  CHECK(waiting == 10);
  memset(buffer, 'x', sizeof buffer);
  CHECK(LinkReceive(0, buffer, waiting, 0));
  CHECK(memcmp(buffer, Identity, 10) == 0);
  CHECK(all_bytes(buffer + 10, Pad, 'x'));

  /* Size 0 reports false and writes nothing. */
  ask_identity(0, 0);
  memset(buffer, 'x', sizeof buffer);
  CHECK(!LinkReceive(0, buffer, 0, 0));
  CHECK(all_bytes(buffer, sizeof buffer, 'x'));
  /* ... and takes nothing: the answer still waits. */
  CHECK(LinkAvailable(0) == 10);
  CHECK(LinkReceive(0, buffer, 10, 0));

  /* More than a link's reply queue can hold fails without writing. */
  const int32_t huge = 131072 + 1;
  char* big = malloc((size_t)huge);
  memset(big, 'x', (size_t)huge);
  CHECK(!LinkReceive(0, big, huge, 10));
  CHECK(all_bytes(big, (size_t)huge, 'x'));
  free(big);

  /* An empty command sends nothing; an index not below the count is ignored. */
  LinkCommand(0, "", 0);
  LinkCommand(2, "?", 0);
  CHECK_OK();
  CHECK(!LinkReceive(0, buffer, 1, 20));
  CHECK(LinkAvailable(0) == 0);

  LinkCommand(-1, "?", 0);
  CHECK_ERROR("out of bounds");
  LinkCommand(0, NULL, 0);
  CHECK(LinkLastError()[0] != '\0');
  CHECK(!LinkReceive(0, NULL, 10, 0));
  CHECK(LinkLastError()[0] != '\0');
}

static void last_error_is_per_thread(void)
{
  char buffer[KORLINK_NAME_CAPACITY];
  LinkName(-1, buffer);
  CHECK(LinkLastError()[0] != '\0');
  bool other_clean = false;
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, other_thread_error, &other_clean) == 0);
  pthread_join(thread, NULL);
  CHECK(other_clean);
  CHECK(LinkLastError()[0] != '\0');
}

/* The version is the project's, and asking for it works without a manager and
 * counts as a call that succeeded. */
static void version(void)
{
  char name[KORLINK_NAME_CAPACITY];
  CHECK(strcmp(LinkVersion(), KORLINK_PROJECT_VERSION) == 0);
  LinkName(-1, name);
  CHECK(LinkLastError()[0] != '\0');
  CHECK(LinkVersion()[0] != '\0');
  CHECK_OK();
}

static void lifecycle(void)
{
  LinkInit(); /* a second init keeps the manager with its links */
  CHECK(LinkAvailable(-1) == 2);
  LinkCloseAll();
  CHECK(LinkAvailable(-1) == 0);
  CHECK(strcmp(LinkScanReport(), "[]") == 0); /* its links are gone */
  CHECK(LinkScan(1) == 1); /* the same lines, not read again */
  check_contains(LinkScanReport(), "\"line\":2,");
  CHECK(LinkAvailable(-1) == 1);
  LinkDone();
  CHECK_OK();

  /* Calls without a manager fail cleanly. */
  CHECK(LinkAvailable(-1) == 0);
  CHECK_ERROR("LinkInit");
  CHECK(LinkScan(1) == 0);
  CHECK(strcmp(LinkProbeFile(), "{}") == 0);
  CHECK_ERROR("LinkInit");
  CHECK(strcmp(LinkScanReport(), "[]") == 0);

  LinkInit();
  CHECK(LinkAvailable(-1) == 0);
  CHECK(!LinkLoadProbe(NULL));
  LinkDone();
  version(); /* and after LinkDone */
}

/* Links opened and closed one at a time: failures are neutral results with
 * their reason, and a closed index stays reserved. */
static void one_at_a_time(void)
{
  char name[KORLINK_NAME_CAPACITY];
  char reply[10];
  LinkInit();
  CHECK(LinkOpen("NIL:") == 0);
  CHECK(LinkOpen("NIL:QM001004:LONGNAME") == 1);
  CHECK(LinkOpen("nil:qm001003:simulate:talvenor") == -1);
  CHECK_ERROR("open already, as link 0");
  CHECK(LinkOpen(NULL) == -1);
  CHECK_ERROR("null");
  LinkClose(0);
  CHECK_OK();
  CHECK(LinkName(0, name)[0] == '\0');
  CHECK_ERROR("is closed");
  CHECK(!LinkReceive(0, reply, 10, 10));
  CHECK_ERROR("is closed");
  CHECK(LinkAvailable(-1) == 2);
  ask_identity(1, 0);
  CHECK(LinkReceive(1, reply, 10, 0));
  CHECK(memcmp(reply, "\rQM001004\r", 10) == 0);
  LinkClose(7); /* past the count: nothing */
  CHECK_OK();
  LinkDone();
}

int main(void)
{
  make_home();
  version(); /* before LinkInit */
  LinkInit();
  CHECK_OK();
  probe_and_scan();
  texts();
  names();
  replies();
  last_error_is_per_thread();
  lifecycle();
  one_at_a_time();
  remove_home();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("C interface checks passed");
  return 0;
}
