// The crash handler: when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP), a dump file is written into the folder of the log (stateDirectory(),
// diagnostics/program_dir.h: a folder only this user can write into) with the signal,
// the faulting address and a backtrace, and the process then dies of that signal as it would
// have.
//
// The dump's name: that folder + "/" + the display name ("." -> "-", " " -> "_") +
// "QVA0001" + local date "YYYYMMDD" + local time "hhmmssmmm" + ".dmp".
//
// installCrashDumpHandler runs once, early, on the main thread; everything the handler needs
// (folder, name, the local time offset, the unwinder) is prepared there, so the handler itself
// calls only async-signal-safe functions. The handler runs on a signal stack of its own, so a
// stack overflow is recorded too: the main thread's is set up by installCrashDumpHandler, every
// other thread gets one from a CrashSignalStack at the top of its entry function (a signal
// stack belongs to one thread).
#ifndef VELMORA_DIAGNOSTICS_CRASH_HANDLER_H
#define VELMORA_DIAGNOSTICS_CRASH_HANDLER_H

#include <cstddef>
#include <ctime>
#include <string>

namespace velmora {

// Bound of the display name and of the dump's path (as the handler's fixed buffers).
inline constexpr std::size_t kCrashNameMax = 260;
inline constexpr std::size_t kCrashPathMax = 4096;
// Frames written into the dump.
inline constexpr int kCrashFramesMax = 64;

// Installs the handler, creating its folder when missing. False with the reason when it could
// not (the process then dies without a dump).
bool installCrashDumpHandler(const std::string &displayName, std::string *error = nullptr);

// Size of the signal stack a thread gets for the crash handler.
inline constexpr std::size_t kCrashSignalStackSize = 64 * 1024;

// Gives the calling thread a signal stack for the crash handler, unless it has one already
// (a sanitizer's), for as long as the object lives; then the thread's earlier setting comes
// back. Made on the thread it serves, as a local of the thread's entry function.
class CrashSignalStack
{
public:
  CrashSignalStack();
  ~CrashSignalStack();
  CrashSignalStack(const CrashSignalStack &) = delete;
  CrashSignalStack &operator=(const CrashSignalStack &) = delete;

private:
  void *m_stack = nullptr; // ours (mapped), or none when the thread kept its own
};

// Writes length bytes of text to fd, again after an interrupted write, until done or a write
// fails. Async-signal-safe: the crash handler writes its dump with it, the log its journal lines.
void writeAll(int fd, const char *text, std::size_t length);

// The dump file's name (without folder) for a display name and a local time with milliseconds.
std::string crashDumpFileName(const std::string &displayName, const std::tm &local,
                              int milliseconds);

} // namespace velmora

#endif
