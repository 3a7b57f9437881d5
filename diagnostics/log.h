// The program's log: one append-only text file shared by every subsystem.
//
// Owns: the log path, the level mask, the open file, its size, the entries not yet written
// and the lock that guards them (module state, one per process), and a flusher thread started
// with the first entry that waits. Every thread may call log_write; log_start is called once
// by the application while it starts, log_close when it ends. Entries never interleave: each
// is made whole by its thread, then appended under one lock.
//
// Progress entries (M_INF) wait in memory for at most LOG_FLUSH_MS before they reach the file:
// the service writes several for every request, and one write each would cost a busy service
// more than its answers do. Failures and details (M_ERROR, M_DEBUG) are written at once with
// everything before them, and so is everything when the program exits, on log_flush and
// log_close, and by the crash handler when it crashes. A reader in this process calls
// log_flush first.
#ifndef VELMORA_DIAGNOSTICS_LOG_H
#define VELMORA_DIAGNOSTICS_LOG_H

#include <cstddef>

// Levels used by the program: progress, detail (connections closed to make room) and
// failures. Always pass these names, never their values.
#define M_INF_LEVEL 1
#define M_DEBUG_LEVEL 2
#define M_ERROR_LEVEL 4

// Size of the buffer a formatted message goes into, terminating zero included; longer
// messages are cut at LOG_MESSAGE_MAX - 1 bytes.
constexpr std::size_t LOG_MESSAGE_MAX = 5120;
// Size of the path buffer, terminating zero included.
constexpr std::size_t LOG_PATH_MAX = 512;

// The log file's name in the program directory.
constexpr const char LOG_FILE_NAME[] = "VelmoraForWindows.log";
// Largest size of the log file in bytes: an entry that would take it past this first moves
// the file to its name + LOG_PREVIOUS_SUFFIX (replacing the one kept before) and starts a new
// one, so a service that runs for months keeps at most twice this much log.
constexpr long LOG_FILE_MAX_BYTES = 8L * 1024 * 1024;
constexpr const char LOG_PREVIOUS_SUFFIX[] = ".old";

// Longest time a progress entry waits in memory before it is written, in milliseconds.
constexpr int LOG_FLUSH_MS = 100;
// Bytes of entries kept in memory at most; an entry that does not fit writes them first.
constexpr std::size_t LOG_BUFFER_BYTES = 64 * 1024;

// Remembers the path of the log file and turns logging on. A path that does not fit into
// LOG_PATH_MAX - 1 bytes is not cut (that would log into another file): the log then goes to
// $HOME/VelmoraForWindows.log, and the refusal is reported on standard error.
void log_start(const char *path);

// When standard error is the systemd journal's stream ($JOURNAL_STREAM names its device and
// inode, as systemd sets it for a service), every entry from now on is also written there,
// one line each, with its syslog priority in front ("<3>" failures, "<6>" progress, "<7>"
// details) so that the journal keeps its level. True when it is. Called by a service once
// while it starts, before other threads log.
bool log_to_journal_if_connected();

// Formats one entry printf-style and appends it. Control characters in the message (texts
// from network clients among them) are written as "\xHH" (diagnostics/control_escaping.h), except
// one line feed that ends it, so that no value can end an entry early or forge one. Returns 0
// when the entry was handled, -1 when its level is filtered out (always before log_start) or
// the file can't be opened.
int log_write(unsigned char level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// An entry about one job: "Job #<job_id>" followed by the formatted text, which starts with
// its own separator (" was canceled ...", ": document ..."). Returns as log_write.
int log_job(unsigned char level, int job_id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// An entry about one printer: "<printer_name>, " (none counts as "") followed by the
// formatted text. Returns as log_write.
int log_printer(unsigned char level, const char *printer_name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the entries waiting in memory into the file. Returns 0.
int log_flush();

// For the crash handler only: the entries waiting in memory and the log file's descriptor, for
// it to write them with async-signal-safe calls; taken without the lock (the crashing thread
// may hold it), so an entry being appended at that moment may come out cut. Their length, 0
// when none wait.
std::size_t log_pending_after_crash(const char **data, int *fd);

// Writes what waits, then closes the file if it is open; a later entry opens it again.
// Returns 0.
int log_close();

// The levels written from now on (a mask of the level values; log_start writes all of
// them). The program writes progress and failures, and details (M_DEBUG: every connection)
// only when asked to.
void log_set_levels(unsigned char mask);
// The path given to log_start ("" before it).
const char *log_get_path();

#endif
