#pragma once
// The nine entry points of the link library, for C++ callers. They address
// links by their position in the process-wide connection manager's list and
// let exceptions reach the caller. C callers use korlink.h, whose functions
// of the same names catch every exception instead.
//
// Calls on links (LinkName, LinkNameSize, LinkAvailable, LinkEventFd,
// LinkCommand, LinkReceive, LinkFault, LinkFaults) may run at once from several threads; LinkInit,
// LinkDone, LinkLoadProbe, LinkScan, LinkCloseAll and LinkSetScanReport wait
// for those to end and exclude every other call.
#include <cstdint>
#include <string>

#include "KorCon/KorExport.h"
#include "KorCon/KorScanReport.h"

namespace korlink {

// Creates the connection manager unless it exists.
KORLINK_API void LinkInit();
// Destroys the connection manager, closing every link.
KORLINK_API void LinkDone();
// Loads the probe file `name` (null loads nothing); true when a probe file was
// located and gave lines.
KORLINK_API bool LinkLoadProbe(const char* name);
// Opens links for the loaded probe lines until `limit` are open; the number
// opened, or -1 when links were already open.
KORLINK_API int32_t LinkScan(int32_t limit);
// Copies the name of link `index` (NUL-terminated, at most LinkNameCapacity
// bytes with the NUL; longer names are cut) into `buffer`; an empty string for
// an index not below the count. Returns `buffer`.
KORLINK_API char* LinkName(int32_t index, char* buffer);
// As LinkName, for a buffer of `size` bytes (nothing is written when size < 1).
KORLINK_API char* LinkNameSize(int32_t index, char* buffer, int32_t size);
// index < 0: the number of open links; otherwise the reply bytes waiting on
// link `index` (0 for an index not below the count).
KORLINK_API int32_t LinkAvailable(int32_t index);
// The event descriptor of link `index`, as the C LinkEventFd in korlink.h
// describes; std::out_of_range for an index outside the slots,
// EKorLinkClosed for a link closed by itself.
KORLINK_API int LinkEventFd(int32_t index);
// Closes every link and frees every index. Waits in progress on the links
// end first, with leAbort.
KORLINK_API void LinkCloseAll();
// Opens the link of one probe line beside those open, as the C LinkOpen in
// korlink.h describes: its index; std::invalid_argument for a line of no
// link, std::runtime_error with the reason when it does not open.
KORLINK_API int32_t LinkOpen(const char* line);
// Closes link `index` alone, as the C LinkClose describes; its index stays
// taken (calls on it throw EKorLinkClosed) until LinkCloseAll.
KORLINK_API void LinkClose(int32_t index);
// Queues `command` on link `index`, wrapped `layer` times for the command pipe.
KORLINK_API void LinkCommand(int32_t index, const char* command, int32_t layer);
// Reads exactly `size` reply bytes of link `index` into `buffer` within
// `timeoutMs` of silence (0: the link's default); false when they do not come.
KORLINK_API bool LinkReceive(int32_t index, char* buffer, int32_t size, int32_t timeoutMs);

// Diagnostic hook: while LinkScan runs, `hook` is told, on the scanning
// thread and in file order, what became of each probe line (the link it
// opened, or why none). Scanning itself stays silent; this is for a front end
// that explains a scan. An empty hook turns it off. The hook belongs to the
// library, not to one manager: it may be set before LinkInit and stays set
// across LinkDone and a later LinkInit. The hook must not call the library:
// the scan holds it. C++ only; LinkScanReport gives C the same after the
// scan.
KORLINK_API void LinkSetScanReport(TScanReportHook hook);

// Diagnostic: what went wrong on link `index` since the last call, in words
// ("instrument hung up (leBroken)", "echo did not match (leProtocol)", "no
// echo within 100 ms (leTimeOut)", with ", N queued bytes discarded" when
// queued commands were thrown away after the error); several are joined by
// "; ". "" when nothing went wrong, and for an index not below the count;
// std::out_of_range for a negative index. Taking the text clears it, except
// that a link whose instrument hung up says so at every call. A command that
// simply gets no reply is no fault. The C LinkFault gives the same text.
KORLINK_API std::string LinkFault(int32_t index);

// The same faults as LinkFault, with their codes, as the JSON text korlink.h
// describes for the C LinkFaults. Taking them clears them, as LinkFault does:
// the two share one list.
KORLINK_API std::string LinkFaults(int32_t index);

// What the last scan made of each probe line, as the JSON text korlink.h
// describes for the C LinkScanReport.
KORLINK_API std::string LinkScanReport();

// The probe file the last LinkLoadProbe located and where it searched, as the
// JSON text korlink.h describes for the C LinkProbeFile.
KORLINK_API std::string LinkProbeFile();

// The serial devices present on this machine, as the JSON text korlink.h
// describes for the C LinkPorts. Needs no LinkInit.
KORLINK_API std::string LinkPorts();

// Writes the dialogue log (JSON Lines, see the README) to the file `path`, in
// place of any log before; null or "" stops logging. std::runtime_error naming
// the file and the reason when it cannot be opened, std::invalid_argument for
// a KORLINK_LOG_MAX, KORLINK_LOG_BYTES or KORLINK_LOG_MODE that is not
// understood; logging is then off. The log belongs to the library, not to one
// manager: it may be started before LinkInit and stays on across LinkDone,
// which returns once every record is in the file.
KORLINK_API void LinkLogTo(const char* path);

inline constexpr int32_t LinkNameCapacity = 256;

} // namespace korlink
