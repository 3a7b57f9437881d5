// The log file: format of entries, levels, reopening, limits and concurrent writers.
#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The file once the entries waiting in memory are written.
std::string readFile(const fs::path &path)
{
  log_flush();
  return velmora::test::readFile(path);
}

const std::string kBom = "\xEF\xBB\xBF";
const std::regex kHeader(R"(\[(M_INF|M_DEBUG|M_ERROR)\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]:)");

class LogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = fs::temp_directory_path() /
           ("velmora-log-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / LOG_FILE_NAME;
  }
  void TearDown() override
  {
    log_close();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(LogTest, NothingIsWrittenBeforeStart)
{
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(log_write(M_INF_LEVEL, "too early\n"), -1);
  EXPECT_EQ(log_write(M_ERROR_LEVEL, "too early\n"), -1);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogTest, FirstEntryStartsWithMarkAndHeader)
{
  log_start(path_.c_str());
  EXPECT_STREQ(log_get_path(), path_.c_str());
  ASSERT_EQ(log_write(M_INF_LEVEL, "Hello, Velmora!\n"), 0);
  std::string text = readFile(path_);
  ASSERT_EQ(text.substr(0, 3), kBom);
  std::smatch m;
  std::string rest = text.substr(3);
  ASSERT_TRUE(std::regex_search(rest, m, kHeader));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(m[1], "M_INF");
  EXPECT_EQ(rest.substr(m.length(0)), "Hello, Velmora!\n");
}

TEST_F(LogTest, LevelNamesAndFilter)
{
  struct Case
  {
    unsigned char level;
    const char *header; // nullptr: no header at all
  } cases[] = {{0, nullptr},       {1, "[M_INF] ["},   {2, "[M_DEBUG] ["},  {3, "[M_ERROR] ["},
               {4, "[M_ERROR] ["}, {7, "[M_ERROR] ["}, {255, "[M_ERROR] ["}};
  log_start(path_.c_str());
  for (const Case &c : cases)
  {
    log_close();
    fs::remove(path_);
    ASSERT_EQ(log_write(c.level, "entry %d\n", c.level), 0) << int(c.level);
    std::string text = readFile(path_).substr(3);
    if (c.header)
    {
      EXPECT_EQ(text.rfind(c.header, 0), 0u) << int(c.level) << ": " << text;
      EXPECT_NE(text.find("]:entry "), std::string::npos) << text;
    }
    else
    {
      EXPECT_EQ(text, "entry 0\n");
    }
  }
}

TEST_F(LogTest, ReopeningAfterCloseWritesAnotherMark)
{
  log_start(path_.c_str());
  log_write(M_INF_LEVEL, "one\n");
  EXPECT_EQ(log_close(), 0);
  EXPECT_EQ(log_close(), 0);
  log_write(M_ERROR_LEVEL, "two\n");
  std::string text = readFile(path_);
  EXPECT_EQ(text.rfind(kBom, 0), 0u);
  size_t second = text.find(kBom, 3);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_GT(text.find("two\n"), second);
}

TEST_F(LogTest, LongMessagesAreCutNotOverrun)
{
  log_start(path_.c_str());
  std::string huge(3 * LOG_MESSAGE_MAX, 'x');
  ASSERT_EQ(log_write(0, "%s", huge.c_str()), 0);
  EXPECT_EQ(readFile(path_).size(), 3 + LOG_MESSAGE_MAX - 1);
}

TEST_F(LogTest, PathTooLongFallsBackToHome)
{
  setenv("HOME", dir_.c_str(), 1);
  std::string longPath = "/" + std::string(LOG_PATH_MAX, 'p') + "/x.log";
  log_start(longPath.c_str());
  EXPECT_STREQ(log_get_path(), "");
  ASSERT_EQ(log_write(M_INF_LEVEL, "fallback\n"), 0);
  EXPECT_NE(readFile(path_).find("fallback\n"), std::string::npos);
}

TEST_F(LogTest, UnwritableFolderReportsAndRetries)
{
  fs::path missing = dir_ / "no-such-folder" / LOG_FILE_NAME;
  log_start(missing.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(log_write(M_INF_LEVEL, "lost\n"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Open Log File Fail!: ", 0), 0u) << err;
  // Nothing stays open: once the folder exists the next entry gets through.
  fs::create_directories(missing.parent_path());
  EXPECT_EQ(log_write(M_INF_LEVEL, "found\n"), 0);
  EXPECT_NE(readFile(missing).find("found\n"), std::string::npos);
}

TEST_F(LogTest, EntriesFromManyThreadsNeverInterleave)
{
  log_start(path_.c_str());
  constexpr int kThreads = 8, kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; i++)
        log_write(M_INF_LEVEL, "thread %d entry %d %s\n", t, i,
                  std::string(200, char('a' + t)).c_str());
    });
  for (auto &th : threads)
    th.join();
  std::string text = readFile(path_);
  ASSERT_EQ(text.rfind(kBom, 0), 0u);
  EXPECT_EQ(text.find(kBom, 3), std::string::npos) << "file opened twice";
  std::istringstream lines(text.substr(3));
  std::string line;
  int count = 0;
  const std::regex entry(
      R"(\[M_INF\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]:thread (\d) entry \d+ ([a-h])\2{199})");
  while (std::getline(lines, line))
  {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1])));
    count++;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

// Texts from network clients can hold any byte: none of them ends an entry early or starts
// a forged one.
TEST_F(LogTest, ControlCharactersAreEscaped)
{
  log_start(path_.c_str());
  const std::string forged = "x\r\n[M_ERROR] [2026-01-01 00:00:00]:forged\x1b[31m\t\x7f\x01";
  ASSERT_EQ(log_write(M_INF_LEVEL, "Bad URI \"%s\".\n", forged.c_str()), 0);
  ASSERT_EQ(log_write(M_ERROR_LEVEL, "name:%s\n", "ends in a line feed\n"), 0);
  ASSERT_EQ(log_write(M_INF_LEVEL, "no line feed at the end"), 0);
  std::string text = readFile(path_).substr(3);
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);)
    all.push_back(line);
  ASSERT_EQ(all.size(), 3u) << text;
  EXPECT_EQ(
      all[0].substr(all[0].find("]:") + 2),
      "Bad URI \"x\\x0D\\x0A[M_ERROR] [2026-01-01 00:00:00]:forged\\x1B[31m\\x09\\x7F\\x01\".");
  EXPECT_EQ(all[1].substr(all[1].find("]:") + 2), "name:ends in a line feed\\x0A");
  EXPECT_EQ(all[2].substr(all[2].find("]:") + 2), "no line feed at the end");
  // UTF-8 text is written as it is.
  ASSERT_EQ(log_write(M_INF_LEVEL, "%s\n", "Büro – 東京"), 0);
  EXPECT_NE(readFile(path_).find("Büro – 東京\n"), std::string::npos);
}

// A service that runs for months keeps its log within twice LOG_FILE_MAX_BYTES: the full file
// becomes the previous one (replacing the one before) and a new file starts with its mark.
TEST_F(LogTest, FullLogIsRotatedKeepingThePreviousFile)
{
  log_start(path_.c_str());
  const fs::path previous = path_.string() + LOG_PREVIOUS_SUFFIX;
  const std::string filler(1000, 'f');
  const long entries = 2 * LOG_FILE_MAX_BYTES / 1000 + 10;
  for (long i = 0; i < entries; i++)
    ASSERT_EQ(log_write(M_INF_LEVEL, "%06ld %s\n", i, filler.c_str()), 0);
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_LE((long)fs::file_size(path_), LOG_FILE_MAX_BYTES);
  EXPECT_LE((long)fs::file_size(previous), LOG_FILE_MAX_BYTES);
  std::string current = readFile(path_), old = readFile(previous);
  EXPECT_EQ(current.rfind(kBom, 0), 0u);
  EXPECT_EQ(old.rfind(kBom, 0), 0u);
  // Nothing was lost at the last rotation: the previous file ends where the current one
  // starts, and the newest entry is the last.
  auto number = [](const std::string &entry_text) {
    size_t at = entry_text.find("]:");
    return std::stol(entry_text.substr(at + 2, 6));
  };
  std::string first_current = current.substr(3, current.find('\n') - 3);
  size_t last_old_start = old.rfind('\n', old.size() - 2) + 1;
  EXPECT_EQ(number(old.substr(last_old_start)) + 1, number(first_current));
  size_t last_start = current.rfind('\n', current.size() - 2) + 1;
  EXPECT_EQ(number(current.substr(last_start)), entries - 1);
  // Entries are never split between files.
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(old.back(), '\n');
}

// A log that is not a regular file (a terminal, /dev/null) is never moved aside. A FIFO of
// the test's own stands for them: a fault would rename it, not a device of the machine.
TEST_F(LogTest, DeviceLogIsNeverRotated)
{
  const fs::path fifo = dir_ / "device";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader drains the FIFO so that no write waits; it ends at the writer's close.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  long drained = 0;
  std::thread drain([reader, &drained] {
    char buffer[65536];
    for (;;)
    {
      pollfd pfd = {reader, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0)
        break;
      ssize_t n = read(reader, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN))
        break;
      drained += n > 0 ? n : 0;
    }
  });
  log_start(fifo.c_str());
  const std::string filler(4000, 'd');
  const long entries = LOG_FILE_MAX_BYTES / 4000 + 10;
  for (long i = 0; i < entries; i++)
    ASSERT_EQ(log_write(M_INF_LEVEL, "%s\n", filler.c_str()), 0);
  log_close();
  drain.join();
  close(reader);
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(fifo.string() + LOG_PREVIOUS_SUFFIX));
  EXPECT_GT(drained, entries * 4000) << "every entry reached the device";
}

TEST(ProgramDirectory, HomeVariableWins)
{
  setenv("VELMORA_HOME", "/tmp/velmora-home///", 1);
  EXPECT_EQ(velmora::programDirectory(), "/tmp/velmora-home");
  EXPECT_EQ(velmora::programFile("Configuration"), "/tmp/velmora-home/Configuration");
  unsetenv("VELMORA_HOME");
  EXPECT_EQ(fs::path(velmora::programDirectory()), fs::canonical("/proc/self/exe").parent_path());
}

// Progress entries wait in memory for a moment; a failure is written at once, after them.
TEST_F(LogTest, ProgressWaitsBrieflyAndAFailureIsWrittenAtOnce)
{
  log_start(path_.c_str());
  ASSERT_EQ(log_write(M_INF_LEVEL, "first progress\n"), 0);
  // Without log_flush: the flusher writes it within LOG_FLUSH_MS (bounded wait here).
  std::string text;
  for (int i = 0; i < 200 && text.find("first progress\n") == std::string::npos; i++)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = velmora::test::readFile(path_);
  }
  EXPECT_NE(text.find("first progress\n"), std::string::npos) << text;

  ASSERT_EQ(log_write(M_INF_LEVEL, "second progress\n"), 0);
  ASSERT_EQ(log_write(M_ERROR_LEVEL, "a failure\n"), 0);
  text = velmora::test::readFile(path_);
  const size_t second = text.find("second progress\n"), failure = text.find("a failure\n");
  ASSERT_NE(failure, std::string::npos) << "the failure waited: " << text;
  EXPECT_LT(second, failure) << text;
}

} // namespace

// The job and printer lines carry their prefix word for word, as one message: cut together,
// control characters in the printer's name escaped, the level filter applied as for any entry.
TEST_F(LogTest, JobAndPrinterLinesCarryTheirPrefix)
{
  log_start(path_.c_str());
  struct Case
  {
    int written;
    const char *message;
  } cases[] = {
      {log_job(M_ERROR_LEVEL, 7, ": document larger than %lld bytes, aborted\n", 1024LL),
       "Job #7: document larger than 1024 bytes, aborted\n"},
      {log_job(M_INF_LEVEL, -1, " was canceled before processing\n"),
       "Job #-1 was canceled before processing\n"},
      {log_printer(M_INF_LEVEL, "Desk", "did receive job, %s!\n", "report"),
       "Desk, did receive job, report!\n"},
      {log_printer(M_INF_LEVEL, nullptr, "did abort job, %s!\n", "report"),
       ", did abort job, report!\n"},
      {log_printer(M_INF_LEVEL, "Forged\n[M_ERROR]", "did abort job, %s!\n", "x"),
       "Forged\\x0A[M_ERROR], did abort job, x!\n"},
  };
  std::string text = readFile(path_).substr(3);
  std::istringstream lines(text);
  std::string line;
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.written, 0);
    ASSERT_TRUE(std::getline(lines, line)) << c.message;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kHeader));
    EXPECT_EQ(line.substr(m.length(0)) + "\n", c.message);
  }

  std::string longName(2 * LOG_MESSAGE_MAX, 'n');
  log_close();
  fs::remove(path_);
  ASSERT_EQ(log_printer(M_ERROR_LEVEL, longName.c_str(), "lost\n"), 0);
  std::string cut = readFile(path_).substr(3);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cut, m, kHeader));
  EXPECT_EQ(cut.substr(m.length(0)), std::string(LOG_MESSAGE_MAX - 1, 'n'));
}
