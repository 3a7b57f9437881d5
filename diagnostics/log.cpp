#include "diagnostics/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Module state. The mutex guards everything below it; the mask is written once by
// log_start before other threads log, and read without the lock.
std::mutex g_lock;
char g_path[LOG_PATH_MAX];
unsigned char g_mask;
FILE *g_file;

const char *level_name(unsigned char level)
{
  switch (level) {
  case 1: return "M_INF";
  case 2: return "M_DEBUG";
  default: return "M_ERROR";
  }
}

// Opens the file for appending and writes the byte-order mark; caller holds g_lock.
bool open_file_locked()
{
  char fallback[LOG_PATH_MAX];
  const char *path = g_path;
  if (!path[0]) {
    const char *home = getenv("HOME");
    snprintf(fallback, sizeof(fallback), "%s/%s", home ? home : "", LOG_FILE_NAME);
    path = fallback;
  }
  g_file = fopen(path, "a+");
  if (!g_file) {
    perror("Open Log File Fail!");
    return false;
  }
  static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  fwrite(bom, 1, sizeof(bom), g_file);
  return true;
}

} // namespace

void log_start(const char *path)
{
  std::lock_guard<std::mutex> guard(g_lock);
  size_t len = path ? strlen(path) : 0;
  if (len >= LOG_PATH_MAX) {
    fprintf(stderr, "log_start: path longer than %zu bytes, logging to $HOME\n", LOG_PATH_MAX - 1);
    len = 0;
  }
  if (len)
    memcpy(g_path, path, len);
  g_path[len] = '\0';
  g_mask = 255;
}

int log_write(unsigned char level, const char *format, ...)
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
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);

  if (level >= 1)
    fprintf(g_file, "[%s] [%s]:", level_name(level), time_text);
  fputs(message, g_file);
  fflush(g_file);
  return 0;
}

int log_close()
{
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_file) {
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
