/*
 * korlink.h - the link library for C and C++ callers.
 *
 * Links to Korvane instruments are found through a probe file and addressed by
 * their position in the library's list of open links (0 for the first opened).
 *
 * Conventions:
 *  - Strings passed in are NUL-terminated byte strings; buffers are owned by
 *    the caller.
 *  - Boolean results are C `bool` from <stdbool.h> (one byte, the same type as
 *    C++ `bool`).
 *  - No call lets an error escape: a failing call returns a neutral result
 *    (false, 0, or an empty name) and leaves a message for LinkLastError.
 *  - Calls are made from one thread at a time; the library keeps one list of
 *    links for the whole process. Calls before LinkInit or after LinkDone
 *    fail with a message for LinkLastError.
 *  - A negative index given to LinkName, LinkCommand or LinkReceive is an
 *    error; an index at or past the number of links quietly gives an empty
 *    name, 0, nothing or false.
 *
 * Finding the library at run time: a program linked against libkorlink.so
 * needs the loader to find libkorlink.so.0. Under /usr/local or /usr run
 * ldconfig after installing; under any other prefix link with
 * -Wl,-rpath,<prefix>/lib or run with LD_LIBRARY_PATH=<prefix>/lib.
 *
 * Typical use:
 *
 *   LinkInit();
 *   LinkLoadProbe("korvane.prb");
 *   LinkScan(100);
 *   for (int32_t i = 0; i < LinkAvailable(-1); ++i) { ... LinkName(i, name) ... }
 *   LinkCommand(0, "?", 0);
 *   if (LinkReceive(0, reply, 10, 0)) { ... }
 *   LinkDone();
 */
#ifndef KORLINK_H
#define KORLINK_H

#include <stdbool.h>
#include <stdint.h>

#if defined(KORLINK_BUILDING) && defined(__GNUC__)
#define KORLINK_C_API __attribute__((visibility("default")))
#else
#define KORLINK_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer LinkName fills, NUL included; longer names are cut. */
#define KORLINK_NAME_CAPACITY 256

/* Creates the library's connection manager unless it exists. Call it first. */
KORLINK_C_API void LinkInit(void);

/* Closes every link and destroys the connection manager. Call it last. */
KORLINK_C_API void LinkDone(void);

/* Loads the probe file `name`, searched in $XDG_CONFIG_HOME/korvane (or
 * ~/.config/korvane), ~/.korvane/config and /etc/korvane; never in the working
 * directory. Without a file the default lines USB:/dev/ttyUSB0..2 are used.
 * NULL loads nothing; "" reads the file located by an earlier load again.
 * True when a probe file was located and gave lines (so false for the
 * default lines and for a file of zero bytes). A file that exists but cannot
 * be read, or a directory of that name, is an error. */
KORLINK_C_API bool LinkLoadProbe(const char* name);

/* Opens links for the loaded probe lines until `limit` are open. Returns the
 * number opened, or -1 when links were already open (close them first). */
KORLINK_C_API int32_t LinkScan(int32_t limit);

/* Copies the name of link `index` into `buffer`, which must hold
 * KORLINK_NAME_CAPACITY bytes; an empty string when `index` is not below the
 * number of links. Returns `buffer`. */
KORLINK_C_API char* LinkName(int32_t index, char* buffer);

/* As LinkName, for a buffer of `size` bytes: at most size - 1 name bytes and a
 * NUL are written; nothing when size < 1. Returns `buffer`. */
KORLINK_C_API char* LinkNameSize(int32_t index, char* buffer, int32_t size);

/* index < 0: the number of open links. Otherwise the number of reply bytes
 * waiting on link `index` (0 when index is not below the number of links). */
KORLINK_C_API int32_t LinkAvailable(int32_t index);

/* Closes every link. */
KORLINK_C_API void LinkCloseAll(void);

/* Queues `command` on link `index`. Layer 0 (or less) sends it directly to the
 * instrument; 1 through its command pipe to a cascaded device; each further
 * unit wraps it once more. Returns at once while the command fits in the
 * link's free queue space (32 KiB); a longer one waits until the link has
 * sent enough of what is queued to make room, at the line's pace, which on a
 * slow serial line can take many seconds. Whether the instrument took it is
 * not reported here: an empty reply from LinkReceive looks the same whether
 * the instrument had nothing to say or the link failed. */
KORLINK_C_API void LinkCommand(int32_t index, const char* command, int32_t layer);

/* Waits until every command queued on link `index` has been sent, then reads
 * exactly `size` reply bytes into `buffer`, failing when the instrument is
 * silent for longer than `timeoutMs` (0 or less: the link's default). True
 * when all `size` bytes came; on false the buffer is untouched. No NUL is
 * added after the bytes. `size` 0 returns false.
 *
 * Reply bytes are read in the order they came, as from any stream: a reply
 * nobody read stays ahead of the next command's reply, and the next command
 * is not failed for it. An echo is checked only against bytes that arrive
 * after its chunk was sent. When an echo fails (late, wrong, or the
 * instrument hung up), the queued commands are discarded, and so is every
 * byte that may belong to the failed exchange: what waits, and whatever
 * arrives before the next command goes out, which is sent only once the line
 * has been quiet for the link's time-out. None of those bytes is ever
 * returned as a reply. On a serial or UDP
 * link a read that fails takes what was waiting with it; on a NIL link it
 * takes nothing. */
KORLINK_C_API bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs);

/* The message of the error that made the calling thread's last call above
 * fail, or "" when that call succeeded. The text stays valid until the same
 * thread's next call into the library. */
KORLINK_C_API const char* LinkLastError(void);

/* The library's version, such as "0.1.0": the same text korlink --version
 * prints. Never fails; may be called before LinkInit and after LinkDone. The
 * text is static and never freed. */
KORLINK_C_API const char* LinkVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KORLINK_H */
