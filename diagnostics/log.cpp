#include "diagnostics/log.h"

#include "diagnostics/crash_handler.h"
#include "diagnostics/control_escaping.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Module state. The mutex guards everything below it but the mask, which is atomic: set by
// log_start and log_set_levels, read without the lock.
std::mutex g_lock;
// Entries go to the journal too (set once by log_to_journal_if_connected); its own lock keeps
// the journal's lines whole without holding up the file.
bool g_journal;
std::mutex g_journal_lock;
char g_path[LOG_PATH_MAX];
std::atomic<unsigned char> g_mask;
FILE *g_file;
char g_open_path[LOG_PATH_MAX]; // the file g_file writes to
long g_size; // its size with the entries waiting; -1 when it is not a regular file (never rotated)
// Entries not yet written, in order. The length is atomic only for log_pending_after_crash.
char g_pending[LOG_BUFFER_BYTES];
std::atomic<std::size_t> g_pending_len;
// The flusher: started once; woken when the first entry starts to wait. Never destroyed, so
// that it is valid until the very end of the process (the thread is detached).
std::condition_variable *g_flusher_wake;
bool g_flusher_started;

const char *level_name(unsigned char level)
{
  switch (level)
  {
  case M_INF_LEVEL: return "M_INF";
  case M_DEBUG_LEVEL: return "M_DEBUG";
  default: return "M_ERROR";
  }
}

// Opens the file for appending (emptied first when truncate) and writes the byte-order mark;
// caller holds g_lock.
bool open_file_locked(bool truncate = false)
{
  char fallback[LOG_PATH_MAX];
  const char *path = g_path;
  if (!path[0])
  {
    const char *home = getenv("HOME");
    snprintf(fallback, sizeof(fallback), "%s/%s", home ? home : "", LOG_FILE_NAME);
    path = fallback;
  }
  g_file = fopen(path, truncate ? "w+" : "a+");
  if (!g_file)
  {
    perror("Open Log File Fail!");
    return false;
  }
  snprintf(g_open_path, sizeof(g_open_path), "%s", path);
  static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  fwrite(bom, 1, sizeof(bom), g_file);
  fflush(g_file);
  struct stat st;
  g_size = fstat(fileno(g_file), &st) == 0 && S_ISREG(st.st_mode) ? (long)st.st_size : -1;
  return true;
}

// Writes the waiting entries into the file; caller holds g_lock.
void write_pending_locked()
{
  std::size_t len = g_pending_len.load(std::memory_order_relaxed);
  if (!len)
    return;
  if (g_file)
  {
    fwrite(g_pending, 1, len, g_file);
    fflush(g_file);
  }
  g_pending_len.store(0, std::memory_order_relaxed);
}

// The flusher thread: once entries wait, sleeps LOG_FLUSH_MS and writes them.
void flush_periodically()
{
  velmora::CrashSignalStack signal_stack;
  // Signals are for the threads that handle them, never for this one.
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(g_lock);
  for (;;)
  {
    g_flusher_wake->wait(lock, [] { return g_pending_len.load(std::memory_order_relaxed) > 0; });
    // Entries that come meanwhile go out with these.
    g_flusher_wake->wait_for(lock, std::chrono::milliseconds(LOG_FLUSH_MS), [] { return false; });
    write_pending_locked();
  }
}

void flush_at_exit()
{
  log_flush();
}

// A child made by fork must not write the entries its parent still holds.
void forget_pending_in_child()
{
  g_pending_len.store(0, std::memory_order_relaxed);
}

// Starts the flusher once; caller holds g_lock. 0 when no thread could be started (entries
// are then written at once).
bool start_flusher_locked()
{
  if (g_flusher_started)
    return g_flusher_wake != nullptr;
  g_flusher_started = true;
  try
  {
    g_flusher_wake = new std::condition_variable();
    std::thread(flush_periodically).detach();
  }
  catch (...)
  {
    g_flusher_wake = nullptr; // left allocated: a thread may have started
    return false;
  }
  atexit(flush_at_exit);
  pthread_atfork(nullptr, nullptr, forget_pending_in_child);
  return true;
}

// Keeps the current file as the previous one and opens a new one; caller holds g_lock.
void rotate_locked()
{
  write_pending_locked();
  fclose(g_file);
  g_file = nullptr;
  std::string previous = std::string(g_open_path) + LOG_PREVIOUS_SUFFIX;
  // When the file can't be moved aside it is emptied instead: the log stays bounded.
  bool moved = rename(g_open_path, previous.c_str()) == 0;
  if (!moved)
    perror("Rotate Log File Fail!");
  open_file_locked(!moved);
}

// Appends message to out escaped (diagnostics/control_escaping.h), a final line feed kept as it is;
// out has room for CONTROL_ESCAPE_GROWTH bytes per byte of message. The bytes appended.
size_t escape_message(const char *message, char *out)
{
  std::string_view text(message);
  bool ends_line = !text.empty() && text.back() == '\n';
  if (ends_line)
    text.remove_suffix(1);
  size_t used = escape_controls(text, out);
  if (ends_line)
    out[used++] = '\n';
  return used;
}

} // namespace

void log_start(const char *path)
{
  std::lock_guard<std::mutex> guard(g_lock);
  size_t len = path ? strlen(path) : 0;
  if (len >= LOG_PATH_MAX)
  {
    fprintf(stderr, "log_start: path longer than %zu bytes, logging to $HOME\n", LOG_PATH_MAX - 1);
    len = 0;
  }
  if (len)
    memcpy(g_path, path, len);
  g_path[len] = '\0';
  g_mask = 255;
}

bool log_to_journal_if_connected()
{
  const char *stream = getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat info;
  if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
      fstat(STDERR_FILENO, &info) != 0)
    return false;
  g_journal = info.st_dev == (dev_t)device && info.st_ino == (ino_t)inode;
  return g_journal;
}

namespace {

// Appends one entry: the header, then prefix and the formatted message as one message (cut
// at LOG_MESSAGE_MAX - 1 bytes together).
int write_entry(unsigned char level, const char *prefix, const char *format, va_list args)
{
  if (level > 4)
    level = 4;
  if ((level & g_mask) != level)
    return -1;

  // The time stamp belongs to this entry: formatted for this thread once a second.
  thread_local time_t formatted_at = -1;
  thread_local char time_text[20];
  time_t now = time(nullptr);
  if (now != formatted_at)
  {
    struct tm local;
    localtime_r(&now, &local);
    strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local);
    formatted_at = now;
  }

  // The entry is made before the lock is taken: many threads log at once.
  char message[LOG_MESSAGE_MAX];
  int used = snprintf(message, sizeof(message), "%s", prefix);
  if (used >= 0 && (size_t)used < sizeof(message))
    vsnprintf(message + used, sizeof(message) - used, format, args);

  // "[LEVEL] [time]:" and the message, escaped (no allocation: this runs for every request).
  char text[64 + CONTROL_ESCAPE_GROWTH * LOG_MESSAGE_MAX];
  static_assert(sizeof(text) <= sizeof(g_pending), "every entry fits into the waiting room");
  int head = level >= 1 ? snprintf(text, 64, "[%s] [%s]:", level_name(level), time_text) : 0;
  if (head < 0 || head >= 64)
    head = 0;
  const std::string_view entry(text, (size_t)head + escape_message(message, text + head));

  if (g_journal)
  {
    // "<N>" and the message without the file's head; the journal stamps its own time.
    char line[8 + sizeof(text)];
    int priority = level == M_ERROR_LEVEL ? 3 : level == M_DEBUG_LEVEL ? 7 : 6;
    int n = snprintf(line, 8, "<%d>", priority);
    std::string_view body = entry.substr((size_t)head);
    memcpy(line + n, body.data(), body.size());
    std::size_t length = (size_t)n + body.size();
    if (!body.size() || body.back() != '\n')
      line[length++] = '\n';
    std::lock_guard<std::mutex> journal(g_journal_lock);
    velmora::writeAll(STDERR_FILENO, line, length);
  }

  std::lock_guard<std::mutex> guard(g_lock);
  // Opening under the lock: two threads logging the first entry at once must not both open
  // the file (two marks, one stream leaked).
  if (!g_file && !open_file_locked())
    return -1;
  if (g_size > 3 && g_size + (long)entry.size() > LOG_FILE_MAX_BYTES)
  {
    rotate_locked();
    if (!g_file)
      return -1;
  }
  std::size_t waiting = g_pending_len.load(std::memory_order_relaxed);
  if (waiting + entry.size() > sizeof(g_pending))
  {
    write_pending_locked();
    waiting = 0;
  }
  memcpy(g_pending + waiting, entry.data(), entry.size());
  g_pending_len.store(waiting + entry.size(), std::memory_order_release);
  if (level != M_INF_LEVEL || !start_flusher_locked())
    write_pending_locked();
  else if (!waiting)
    g_flusher_wake->notify_one();
  if (g_size >= 0)
    g_size += (long)entry.size();
  return 0;
}

} // namespace

int log_write(unsigned char level, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int result = write_entry(level, "", format, args);
  va_end(args);
  return result;
}

int log_job(unsigned char level, int job_id, const char *format, ...)
{
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "Job #%d", job_id);
  va_list args;
  va_start(args, format);
  int result = write_entry(level, prefix, format, args);
  va_end(args);
  return result;
}

int log_printer(unsigned char level, const char *printer_name, const char *format, ...)
{
  std::string prefix = std::string(printer_name ? printer_name : "") + ", ";
  va_list args;
  va_start(args, format);
  int result = write_entry(level, prefix.c_str(), format, args);
  va_end(args);
  return result;
}

int log_flush()
{
  std::lock_guard<std::mutex> guard(g_lock);
  write_pending_locked();
  return 0;
}

std::size_t log_pending_after_crash(const char **data, int *fd)
{
  FILE *file = g_file;
  std::size_t len = g_pending_len.load(std::memory_order_acquire);
  if (!file || !len || len > sizeof(g_pending))
    return 0;
  // stdio's own buffer is always empty between entries (each write is flushed).
  *fd = fileno(file);
  *data = g_pending;
  return len;
}

int log_close()
{
  std::lock_guard<std::mutex> guard(g_lock);
  write_pending_locked();
  if (g_file)
  {
    fflush(g_file);
    fclose(g_file);
    g_file = nullptr;
  }
  return 0;
}

void log_set_levels(unsigned char mask)
{
  g_mask = mask;
}

const char *log_get_path()
{
  return g_path;
}
