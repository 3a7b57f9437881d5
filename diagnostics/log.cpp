#include "diagnostics/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// Module state. The mutex guards everything below it; the mask is written once by
// log_start before other threads log, and read without the lock.
std::mutex g_lock;
char g_path[LOG_PATH_MAX];
unsigned char g_mask;
FILE *g_file;
char g_open_path[LOG_PATH_MAX]; // the file g_file writes to
long g_size;                    // its size; -1 when it is not a regular file (never rotated)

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

// Keeps the current file as the previous one and opens a new one; caller holds g_lock.
void rotate_locked()
{
  fclose(g_file);
  g_file = nullptr;
  std::string previous = std::string(g_open_path) + LOG_PREVIOUS_SUFFIX;
  // When the file can't be moved aside it is emptied instead: the log stays bounded.
  bool moved = rename(g_open_path, previous.c_str()) == 0;
  if (!moved)
    perror("Rotate Log File Fail!");
  open_file_locked(!moved);
}

// The message with control characters as "\xHH"; a final line feed stays as it is.
std::string escape_controls(const char *message)
{
  std::string out;
  size_t len = strlen(message);
  bool ends_line = len && message[len - 1] == '\n';
  if (ends_line)
    len--;
  out.reserve(len + 1);
  for (size_t i = 0; i < len; i++)
  {
    unsigned char ch = (unsigned char)message[i];
    if (ch < 0x20 || ch == 0x7F)
    {
      char code[5];
      snprintf(code, sizeof(code), "\\x%02X", ch);
      out += code;
    }
    else
      out += (char)ch;
  }
  if (ends_line)
    out += '\n';
  return out;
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

namespace {

// Appends one entry: the header, then prefix and the formatted message as one message (cut
// at LOG_MESSAGE_MAX - 1 bytes together).
int write_entry(unsigned char level, const char *prefix, const char *format, va_list args)
{
  if (level > 4)
    level = 4;
  if ((level & g_mask) != level)
    return -1;

  // The time stamp belongs to this entry: formatted into a local buffer.
  char time_text[20];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local);

  std::lock_guard<std::mutex> guard(g_lock);
  // Opening under the lock: two threads logging the first entry at once must not both open
  // the file (two marks, one stream leaked).
  if (!g_file && !open_file_locked())
    return -1;

  char message[LOG_MESSAGE_MAX];
  int used = snprintf(message, sizeof(message), "%s", prefix);
  if (used >= 0 && (size_t)used < sizeof(message))
    vsnprintf(message + used, sizeof(message) - used, format, args);

  std::string entry;
  if (level >= 1)
    entry = std::string("[") + level_name(level) + "] [" + time_text + "]:";
  entry += escape_controls(message);
  if (g_size > 3 && g_size + (long)entry.size() > LOG_FILE_MAX_BYTES)
  {
    rotate_locked();
    if (!g_file)
      return -1;
  }
  fwrite(entry.data(), 1, entry.size(), g_file);
  fflush(g_file);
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

int log_close()
{
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_file)
  {
    fflush(g_file);
    fclose(g_file);
    g_file = nullptr;
  }
  return 0;
}

const char *log_get_path()
{
  return g_path;
}
