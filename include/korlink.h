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
 *  - The library keeps one list of links for the whole process. Calls on
 *    links (LinkName, LinkNameSize, LinkAvailable, LinkEventFd, LinkCommand,
 *    LinkReceive, LinkFault, LinkFaults, LinkScanReport, LinkProbeFile,
 *    LinkOpen, LinkClose) may run at once from several threads: a LinkReceive waiting
 *    on one link holds up no call on another. LinkInit, LinkDone,
 *    LinkLoadProbe, LinkScan and LinkCloseAll wait until the calls running
 *    end (LinkDone and LinkCloseAll end their waits first), and no other call
 *    runs meanwhile. Two threads
 *    using the same link see its commands and replies interleaved as they
 *    come: keep one thread per link, or a lock of your own around each
 *    exchange. LinkPorts touches no link. Calls before LinkInit or after
 *    LinkDone fail with a message for LinkLastError.
 *  - A negative index given to LinkName, LinkCommand or LinkReceive is an
 *    error; an index at or past the number of links quietly gives an empty
 *    name, 0, nothing or false.
 *  - An index never changes its meaning while a caller may hold it: links
 *    opened by LinkOpen take the next index, and a link closed by LinkClose
 *    keeps its index reserved, so calls on it fail ("link 1 (NAME) is
 *    closed ...", for LinkLastError) instead of reaching another link. Only
 *    LinkCloseAll and LinkDone free the indices; LinkAvailable(-1) counts the
 *    reserved ones too. LinkOpen and LinkClose run beside calls on other
 *    links and wait for none of them.
 *  - Closing never waits for a read's time-out: LinkClose, LinkCloseAll and
 *    LinkDone first end the waits in progress on the links they close (a
 *    LinkReceive returns false, a LinkCommand waiting for room returns with
 *    the rest of its command dropped), and drop the queued commands.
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

/* Closes every link and destroys the connection manager. Call it last. It
 * ends the waits in progress on the links first, and a LinkScan running on
 * another thread that opens one line after another stops before its next
 * line. */
KORLINK_C_API void LinkDone(void);

/* Loads the probe file `name`, searched in $XDG_CONFIG_HOME/korvane (or
 * ~/.config/korvane), ~/.korvane/config and /etc/korvane; never in the working
 * directory. A name with a "/" in it is a path, taken as it stands ("./lab.prb"
 * in the working directory) and not searched for. Without a file the default
 * lines USB:/dev/ttyUSB0..2 are used.
 * NULL loads nothing; "" reads the file located by an earlier load again.
 * True when a probe file was located and gave lines (so false for the
 * default lines and for a file of zero bytes). A file that exists but cannot
 * be read, or a directory of that name, is an error. */
KORLINK_C_API bool LinkLoadProbe(const char* name);

/* Opens links for the loaded probe lines until `limit` are open. Returns the
 * number opened, or -1 when links were already open or an index is reserved
 * (LinkCloseAll first). */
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

/* A file descriptor to wait on for link `index` with poll(), select(), a
 * GUI's socket notifier or an event loop (Python's add_reader): readable while
 * reply bytes wait on the link, while the link is broken, and for good once
 * it was closed. Waiting on it takes no reply byte and reorders none; never
 * read, write or close it yourself. It goes quiet when a LinkReceive has
 * taken every byte waiting, or when LinkAvailable finds none, so the loop is:
 * wait until readable, then LinkAvailable(index) and LinkReceive that many;
 * a wake that finds 0 bytes on a link that is not broken is harmless (the
 * LinkAvailable made it quiet again). A broken link stays readable: ask
 * LinkFaults why. Several links' descriptors can be waited on at once.
 * Owned by the library, valid until LinkCloseAll or LinkDone (after
 * LinkClose it stays readable, since the closed link still has something to
 * say: calls on it fail). -1 for an index that is not a link's, or a closed
 * link's, with the reason for LinkLastError. Links opened through a server
 * tell reply bytes only when a call finds them. */
KORLINK_C_API int LinkEventFd(int32_t index);

/* Closes every link and frees every index. */
KORLINK_C_API void LinkCloseAll(void);

/* Opens the link of one probe line ("NIL:", "TTY:/dev/ttyUSB0", or a link's
 * name) beside the links open, as a scan would open that line, and returns
 * its index, the next one free. -1 when it opens nothing, with the reason for
 * LinkLastError: not the line of a link, "NAME is open already, as link 2",
 * or why the instrument did not open ("no such port", "no answer within
 * 2100 ms"). Needs
 * LinkInit; needs no probe file. The handshake runs on the calling thread. */
KORLINK_C_API int32_t LinkOpen(const char* line);

/* Closes link `index` alone: waits on it end, its queued commands are
 * dropped, and it is freed once the calls running on it have returned. Its
 * index stays reserved until LinkCloseAll; its line may be opened again
 * (under a new index). Closing a closed link, or an index not below the
 * count, does nothing. */
KORLINK_C_API void LinkClose(int32_t index);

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
 * silent for longer than `timeoutMs` (0 or less: the link's default: 100 ms
 * on serial and simulated links, 2000 ms over UDP, each with a small
 * allowance for the line's latency; INT32_MAX: no limit, until the bytes
 * come or the link is closed). True when all `size` bytes came; on
 * false the buffer is untouched. No NUL is added after the bytes. `size` 0
 * returns false.
 *
 * Reply bytes are read in the order they came, as from any stream: a reply
 * nobody read stays ahead of the next command's reply, and the next command
 * is not failed for it. An echo is checked only against bytes that arrive
 * after its chunk was sent. When an echo fails (late, wrong, or the
 * instrument hung up), the queued commands are discarded, and so is every
 * byte that may belong to the failed exchange: what waits, and whatever
 * arrives before the next command goes out, which is sent only once the line
 * has been quiet for the link's time-out. None of those bytes is ever
 * returned as a reply. On a serial or UDP link a read that fails takes what
 * was waiting with it; on a NIL link it takes nothing. Reading one byte, then
 * as many as LinkAvailable reports, loses nothing: such reads fail only when
 * nothing came. */
KORLINK_C_API bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs);

/* Writes the dialogue log, every byte to and from every instrument as JSON
 * Lines, to the file `path` (appended, created when missing), in place of any
 * log before; NULL or "" stops logging. False, with the reason for
 * LinkLastError, when the file cannot be opened: logging is then off and the
 * links work as before. KORLINK_LOG=PATH in the environment does the same
 * at LinkInit. */
KORLINK_C_API bool LinkLogTo(const char* path);

/* The message of the error that made the calling thread's last call above
 * fail, or "" when that call succeeded. The text stays valid until the same
 * thread's next call into the library. */
KORLINK_C_API const char* LinkLastError(void);

/* The serial devices present on this machine, as JSON text: an array with one
 * object per device, in name order (ttyUSB2 before ttyUSB10), with the keys
 * device ("/dev/ttyUSB0"), name ("ttyUSB0"), description (USB product and
 * interface strings, or the name), hwid ("USB VID:PID=0403:6001 SER=A10K1ZQ3
 * LOCATION=1-2:1.0", or "n/a" for a port not on USB), location (the USB
 * interface, "1-2:1.0"), interface (the USB interface's own string, which
 * tells the ports of a multi-port adapter apart), by_id, driver, vid, pid
 * (numbers), manufacturer, product, serial_number, locked_by (the process id
 * whose lock file holds the port), probe_line ("USB:/dev/ttyUSB0"); null
 * where there is nothing. Strings are UTF-8: a byte that is not valid UTF-8
 * stands for the character of its value. Read from /sys/class/tty and
 * /dev/serial/by-id (KORLINK_SYSFS_ROOT and KORLINK_DEV_ROOT move them) and
 * the lock directory; needs no LinkInit. The text stays valid until the
 * calling thread calls LinkPorts again; "[]" when the listing failed. */
KORLINK_C_API const char* LinkPorts(void);

/* What went wrong on link `index` since the last call, in words: "instrument
 * hung up (leBroken)", "echo did not match (leProtocol)", "no echo within 100
 * ms (leTimeOut)", "echo did not match, N queued bytes discarded
 * (leProtocol)" when queued commands were thrown away; several are joined by
 * "; ". Taking the text clears it,
 * but a link whose instrument hung up says so at every call. "" when nothing
 * went wrong, for an index not below the number of links, and on error (a
 * negative index). A command that simply gets no reply is no fault. The text
 * stays valid until the calling thread calls LinkFault again. */
KORLINK_C_API const char* LinkFault(int32_t index);

/* The same faults as LinkFault, with their codes, as JSON text: an array with
 * one object per fault, oldest first, with the keys code (the EKorLinkErrno
 * number: 1 time-out, 2 protocol, 4 abort, 7 broken, ...), name ("leBroken")
 * and words ("instrument hung up"). Use the code to tell faults apart, never
 * the words. LinkFault and LinkFaults take from one list: either call clears
 * it, but a link whose instrument hung up reports leBroken at every call. A
 * link keeps its last 16 faults; older ones are counted in one entry ahead of
 * them ("3 earlier faults not kept"). "[]" when nothing went wrong, for an
 * index not below the number of links, and on error. The text stays valid
 * until the calling thread calls LinkFaults again. */
KORLINK_C_API const char* LinkFaults(int32_t index);

/* What the last LinkScan made of each probe line, as JSON text: an array with
 * one object per line, in file order, with the keys line (its number, from
 * 1), text (the line), link (the index of the link it opened, or null), name
 * (that link's name, or null) and reason (why it opened none: "comment",
 * "duplicate of line 2", "port locked by PID 4242", "no answer within 2000
 * ms", ...; null when it opened one). "[]" before a scan and once its links
 * are closed. Valid until the calling thread calls LinkScanReport again. */
KORLINK_C_API const char* LinkScanReport(void);

/* Where the last LinkLoadProbe looked, as JSON text: located (the file found,
 * or null), from_file (the lines came from it rather than the default lines;
 * false for a file of zero bytes) and search_path (the directories searched,
 * in order). "{}" on error (before LinkInit). Valid until the calling thread
 * calls LinkProbeFile again. */
KORLINK_C_API const char* LinkProbeFile(void);

/* The library's version, such as "0.1.0": the same text korlink --version
 * prints. Never fails; may be called before LinkInit and after LinkDone. The
 * text is static and never freed. */
KORLINK_C_API const char* LinkVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KORLINK_H */
