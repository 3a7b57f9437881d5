#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"

#include "diagnostics/program_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// The handler's own stack: large enough for backtrace() and the formatting below.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Prepared at installation; read-only afterwards.
char g_prefix[kCrashPathMax]; // "<state folder>/<name part>QVA0001"
long g_utcOffsetSeconds = 0;  // local time = UTC + this
bool g_installed = false;
alignas(16) char g_altStack[kAltStackSize];

// Appends text to buf (size bytes) as far as it fits, keeping the terminating zero.
void append(char *buf, std::size_t size, const char *text)
{
  std::size_t used = strlen(buf);
  while (*text && used + 1 < size)
    buf[used++] = *text++;
  buf[used] = 0;
}

// Unsigned number, zero-padded to width digits.
void appendNumber(char *buf, std::size_t size, unsigned long value, int width, int base = 10)
{
  char digits[32];
  int n = 0;
  do
  {
    // Worked out, not looked up: async-signal-safe, and text/hex_text.h keeps the one table.
    unsigned long digit = value % base;
    digits[n++] = char(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    value /= base;
  } while (value && n < 31);
  while (n < width && n < 31)
    digits[n++] = '0';
  char text[33];
  for (int i = 0; i < n; i++)
    text[i] = digits[n - 1 - i];
  text[n] = 0;
  append(buf, size, text);
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's days-to-civil method).
void civilFromDays(long days, int &year, int &month, int &day)
{
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  day = int(doy - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = int(yoe + era * 400 + (month <= 2));
}

void writeText(int fd, const char *text)
{
  writeAll(fd, text, strlen(text));
}

const char *signalName(int signal_number)
{
  switch (signal_number)
  {
  case SIGSEGV: return "SIGSEGV";
  case SIGBUS: return "SIGBUS";
  case SIGILL: return "SIGILL";
  case SIGFPE: return "SIGFPE";
  case SIGABRT: return "SIGABRT";
  case SIGSYS: return "SIGSYS";
  case SIGTRAP: return "SIGTRAP";
  default: return "signal";
  }
}

void writeCrashDump(int signal_number, siginfo_t *info, void *)
{
  int saved_errno = errno;
  // The last entries of the log go into its file before the process dies.
  const char *pending = nullptr;
  int log_fd = -1;
  if (std::size_t waiting = log_pending_after_crash(&pending, &log_fd))
    writeAll(log_fd, pending, waiting);
  // The local time of the crash from the offset taken at installation (localtime_r is not
  // async-signal-safe).
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long local = long(now.tv_sec) + g_utcOffsetSeconds;
  long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long seconds = local - days * 86400;
  int year, month, day;
  civilFromDays(days, year, month, day);

  char path[kCrashPathMax];
  path[0] = 0;
  append(path, sizeof path, g_prefix);
  appendNumber(path, sizeof path, unsigned(year), 4);
  appendNumber(path, sizeof path, unsigned(month), 2);
  appendNumber(path, sizeof path, unsigned(day), 2);
  appendNumber(path, sizeof path, unsigned(seconds / 3600), 2);
  appendNumber(path, sizeof path, unsigned(seconds / 60 % 60), 2);
  appendNumber(path, sizeof path, unsigned(seconds % 60), 2);
  appendNumber(path, sizeof path, unsigned(now.tv_nsec / 1000000), 3);
  append(path, sizeof path, ".dmp");

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0)
  {
    char line[256];
    line[0] = 0;
    append(line, sizeof line, "Velmora crash\nSignal: ");
    appendNumber(line, sizeof line, unsigned(signal_number), 1);
    append(line, sizeof line, " (");
    append(line, sizeof line, signalName(signal_number));
    append(line, sizeof line, ")\nCode: ");
    appendNumber(line, sizeof line, unsigned(info ? info->si_code : 0), 1);
    append(line, sizeof line, "\nAddress: 0x");
    appendNumber(line, sizeof line, info ? reinterpret_cast<unsigned long>(info->si_addr) : 0, 1,
                 16);
    append(line, sizeof line, "\nProcess: ");
    appendNumber(line, sizeof line, unsigned(getpid()), 1);
    append(line, sizeof line, "\nBacktrace:\n");
    writeText(fd, line);
    void *frames[kCrashFramesMax];
    int count = backtrace(frames, kCrashFramesMax);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
  }

  // Die of the same signal with its default action: re-raised when it was sent, and for a
  // fault the faulting instruction runs again on return and now ends the process.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  errno = saved_errno;
  if (!info || info->si_code <= 0 || signal_number == SIGABRT)
    raise(signal_number);
}

// What every dump's file name starts with: the display name made safe for a file name (dots
// become "-", blanks "_"), then "QVA0001".
std::string dumpNamePrefix(const std::string &displayName)
{
  std::string name;
  for (char c : displayName.substr(0, kCrashNameMax - 1))
    name += c == '.' ? '-' : c == ' ' ? '_' : c;
  return name + "QVA0001";
}

} // namespace

void writeAll(int fd, const char *text, std::size_t length)
{
  while (length > 0)
  {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    length -= std::size_t(n);
  }
}

std::string crashDumpFileName(const std::string &displayName, const std::tm &local,
                              int milliseconds)
{
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%4d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           milliseconds);
  return dumpNamePrefix(displayName) + stamp + ".dmp";
}

bool installCrashDumpHandler(const std::string &displayName, std::string *error)
{
  std::string folder = stateDirectory();
  if (!preparePrivateFolder(folder, error))
    return false;
  std::string prefix = (folder == "/" ? folder : folder + "/") + dumpNamePrefix(displayName);
  // Room for the stamp and ".dmp".
  if (prefix.size() + 32 >= kCrashPathMax)
  {
    if (error)
      *error = "the folder's path is too long";
    return false;
  }
  memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);

  tzset();
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  g_utcOffsetSeconds = local.tm_gmtoff;

  // The first backtrace() loads the unwinder (which allocates): done here, not in the handler.
  void *frame[1];
  backtrace(frame, 1);

  if (!g_installed)
  {
    stack_t stack;
    memset(&stack, 0, sizeof stack);
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    if (sigaltstack(&stack, nullptr) != 0)
      return false;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = writeCrashDump;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals)
    if (sigaction(signal_number, &action, nullptr) != 0)
      return false;
  g_installed = true;
  return true;
}

CrashSignalStack::CrashSignalStack()
{
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
    return;
  void *memory = mmap(nullptr, kCrashSignalStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED)
    return;
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = memory;
  stack.ss_size = kCrashSignalStackSize;
  if (sigaltstack(&stack, nullptr) != 0)
  {
    munmap(memory, kCrashSignalStackSize);
    return;
  }
  m_stack = memory;
}

CrashSignalStack::~CrashSignalStack()
{
  if (!m_stack)
    return;
  stack_t off;
  memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(m_stack, kCrashSignalStackSize);
}

} // namespace velmora
