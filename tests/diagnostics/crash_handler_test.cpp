// The crash handler: a child process that dies of a fatal signal leaves a dump file beside
// the program, named after the product and the local time, with the signal and a backtrace,
// and still dies of that signal.
#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora {
namespace {

TEST(CrashDumpName, ReplacesDotsAndBlanksAndStampsTheLocalTime)
{
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  EXPECT_EQ(crashDumpFileName("Velmora", local, 123), "VelmoraQVA000120240305140709123.dmp");
  EXPECT_EQ(crashDumpFileName("My App 1.2", local, 5), "My_App_1-2QVA000120240305140709005.dmp");
}

// A fault the sanitizers do not intercept first: a write to a read-only page.
[[gnu::noinline]] void writeToReadOnlyPage()
{
  void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char *>(page) = 1;
}

class CrashHandler : public test::TempHomeTest
{};

TEST_F(CrashHandler, ACrashingChildWritesItsDumpAndDiesOfItsSignal)
{
  struct Case
  {
    const char *name;
    int signal;
    void (*crash)();
  };
  const Case cases[] = {
      {"fault", SIGSEGV, writeToReadOnlyPage},
      {"abort", SIGABRT, [] { abort(); }},
      {"sent", SIGBUS, [] { raise(SIGBUS); }},
  };
  for (const Case &c : cases)
  {
    fs::path folder = dir_ / "program" / c.name;
    fs::create_directories(folder);
    setenv("VELMORA_HOME", folder.c_str(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      if (!installCrashDumpHandler("Velmora Test.1"))
        _exit(3);
      c.crash();
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;

    std::vector<fs::path> dumps;
    for (const auto &entry : fs::directory_iterator(folder))
      dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u) << c.name;
    std::string name = dumps[0].filename().string();
    EXPECT_EQ(name.rfind("Velmora_Test-1QVA0001", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("Velmora_Test-1QVA0001").size() + 17 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".dmp");
    std::string dump = test::readFile(dumps[0]);
    EXPECT_NE(dump.find("Signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump;
    size_t backtrace = dump.find("Backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos) << dump;
    // At least the handler's frame and the crashing test's frames.
    EXPECT_GE(std::count(dump.begin() + long(backtrace), dump.end(), '\n'), 4) << dump;
    EXPECT_NE(dump.find("crash_handler_test"), std::string::npos) << dump;
  }
}

// Progress entries wait in memory for a moment: a crash writes them into the log first.
TEST_F(CrashHandler, TheLogsWaitingEntriesReachItsFileBeforeTheProcessDies)
{
  fs::path folder = dir_ / "program" / "logged";
  fs::create_directories(folder);
  setenv("VELMORA_HOME", folder.c_str(), 1);
  const fs::path log = dir_ / "crash.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    if (!installCrashDumpHandler("Velmora Test.1"))
      _exit(3);
    log_start(log.c_str());
    log_write(M_INF_LEVEL, "the last step before the crash\n");
    writeToReadOnlyPage();
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_NE(test::readFile(log).find("]:the last step before the crash\n"), std::string::npos);
}

} // namespace
} // namespace velmora
