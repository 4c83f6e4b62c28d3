/*
 * Calls on different links from different threads, while another thread
 * closes every link and scans again: each reply a thread gets is its own
 * link's, and a receive waiting on one link holds up no other link. Meant to
 * run under ThreadSanitizer too. Simulated instruments only.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korlink.h"

enum { Links = 3, Exchanges = 60, Rescans = 8 };

static const char* const Identities[Links] = {"\rQM001003\r", "\rQN000120\r", "\rQM002417\r"};

static atomic_int failures;
static atomic_bool rescanning_done;

static char root[] = "/tmp/korlink-capi-threads-XXXXXX";

static void fail(const char* what, int link)
{
  fprintf(stderr, "link %d: %s\n", link, what);
  atomic_fetch_add(&failures, 1);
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
  snprintf(path, sizeof path, "%s/korvane/threads.prb", root);
  FILE* f = fopen(path, "wb");
  if (f == NULL || fputs("NIL:\nNIL:QN000120\nNIL:QM002417\n", f) < 0 || fclose(f) != 0) {
    perror(path);
    exit(2);
  }
  setenv("XDG_CONFIG_HOME", root, 1);
  setenv("HOME", root, 1);
}

/* Asks its own link for the identity over and over. While the links are
 * closed, or reopened under it, an exchange may come back empty; a reply
 * that comes is always this link's. */
static void* exchanger(void* argument)
{
  const int link = (int)(intptr_t)argument;
  char reply[10];
  for (int round = 0; round < Exchanges; ++round) {
    LinkCommand(link, "?", 0);
    if (LinkReceive(link, reply, 10, 100) && memcmp(reply, Identities[link], 10) != 0)
      fail("another link's reply", link);
    if (strstr(LinkFaults(link), "\"code\":7,") != NULL)
      fail("a simulated instrument hung up", link);
    if (LinkScanReport()[0] != '[' || LinkPorts()[0] != '[' || LinkProbeFile()[0] != '{')
      fail("a text that explains is missing", link);
  }
  return NULL;
}

static void* rescanner(void* unused)
{
  (void)unused;
  for (int round = 0; round < Rescans; ++round) {
    LinkCloseAll();
    if (LinkScan(100) != Links)
      fail("a rescan did not open every line", -1);
  }
  atomic_store(&rescanning_done, true);
  return NULL;
}

static void busy_links_alongside_rescans(void)
{
  pthread_t threads[Links + 1];
  for (int link = 0; link < Links; ++link)
    pthread_create(&threads[link], NULL, exchanger, (void*)(intptr_t)link);
  pthread_create(&threads[Links], NULL, rescanner, NULL);
  for (int i = 0; i <= Links; ++i)
    pthread_join(threads[i], NULL);
}

static atomic_bool long_wait_started, long_wait_over;

/* Nothing was asked, so this waits its whole two seconds of silence. */
static void* long_wait(void* unused)
{
  (void)unused;
  char byte;
  atomic_store(&long_wait_started, true);
  if (LinkReceive(0, &byte, 1, 2000))
    fail("a byte nobody asked for", 0);
  atomic_store(&long_wait_over, true);
  return NULL;
}

static void waiting_link_holds_up_no_other(void)
{
  pthread_t waiter;
  pthread_create(&waiter, NULL, long_wait, NULL);
  /* The exchanges below start once the waiter is about to receive; the
   * waiter's two seconds leave it inside its receive well past them. */
  for (int spins = 0; spins < 100000 && !atomic_load(&long_wait_started); ++spins)
    sched_yield();
  char reply[10];
  for (int round = 0; round < 5; ++round) {
    LinkCommand(1, "?", 0);
    if (!LinkReceive(1, reply, 10, 1000) || memcmp(reply, Identities[1], 10) != 0)
      fail("no reply while another link waited", 1);
  }
  if (atomic_load(&long_wait_over))
    fail("the other link's exchanges waited for the long receive", 1);
  pthread_join(waiter, NULL);
}

int main(void)
{
  make_home();
  LinkInit();
  if (!LinkLoadProbe("threads.prb") || LinkScan(100) != Links) {
    fprintf(stderr, "setup failed: %s\n", LinkLastError());
    return 1;
  }
  busy_links_alongside_rescans();
  waiting_link_holds_up_no_other();
  LinkDone();

  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0)
    fprintf(stderr, "could not remove %s\n", root);
  if (atomic_load(&failures) != 0) {
    fprintf(stderr, "%d check(s) failed\n", atomic_load(&failures));
    return 1;
  }
  puts("C interface thread checks passed");
  return 0;
}
