// `velmora --headless`: a real process serving on IPv4 and IPv6 until it is told to stop.
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include <cups/cups.h>

#include "../service/dnssd_test_support.h"
#include "../service/service_fixture.h"
#include "app/core/headless.h"
#include "app/core/single_instance.h"
#include "diagnostics/log.h"
#include "host/child_processes.h"
#include "host/printer_registry.h"
#include "tests/host/host_test_support.h"
#include "tests/support/files.h"
#include "tests/support/signal_stacks.h"

#include <fcntl.h>

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The log says where the files are, and is never started in a folder other users can write.
TEST(StartLog, TellsWhereTheFilesAreAndRefusesASharedFolder)
{
  fs::path home = fs::temp_directory_path() / ("velmora-startlog-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("VELMORA_HOME", home.c_str(), 1);

  fs::permissions(home, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(velmora::startLog());
  EXPECT_EQ(log_write(M_INF_LEVEL, "lost\n"), -1);
  EXPECT_FALSE(fs::exists(home / LOG_FILE_NAME));

  fs::permissions(home,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_TRUE(velmora::startLog());
  log_close();
  std::string log = velmora::test::readFile(home / LOG_FILE_NAME);
  EXPECT_NE(log.find("Hello, Velmora!"), std::string::npos) << log;
  EXPECT_NE(log.find("Configuration folder: " + (home / "Configuration").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Log and crash dump folder: " + home.string() + "\n"), std::string::npos)
      << log;
  unsetenv("VELMORA_HOME");
  fs::remove_all(home);
}

class Headless : public ::testing::Test
{
protected:
  void SetUp() override
  {
    home = fs::temp_directory_path() /
           ("velmora-headless-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    // The runtime folder holds a socket, whose path must stay short.
    runtime = fs::temp_directory_path() /
              ("vr-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override
  {
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(home);
    fs::remove_all(runtime);
  }

  // Starts the program and waits (bounded) until it accepts connections.
  bool start(unsigned port, std::vector<std::string> extra = {})
  {
    std::vector<char *> env = environment();
    std::string exe = VELMORA_BINARY_DIR "/app/velmora";
    std::string port_text = std::to_string(port);
    std::vector<char *> argv = {exe.data(), const_cast<char *>("--headless"),
                                const_cast<char *>("--port"), port_text.data()};
    for (auto &arg : extra)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
      return false;
    for (int i = 0; i < 300; i++)
    {
      velmora_test::RawConnection probe(AF_INET, port);
      if (probe.connected())
        return true;
      // Ended without serving: no use waiting (the status stays for waitExit).
      siginfo_t info{};
      if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The program's environment: its own program folder, user folders and runtime folder, and
  // a CUPS scheduler address where none answers (no PC printers).
  std::vector<char *> environment()
  {
    env_strings = {"VELMORA_HOME=" + home.string(), "HOME=" + home.string(),
                   "XDG_RUNTIME_DIR=" + runtime.string(),
                   "XDG_DOCUMENTS_DIR=" + (home / "Documents").string(), "CUPS_SERVER=127.0.0.1:1"};
    for (char **e = environ; *e; e++)
    {
      std::string variable = *e;
      std::string name = variable.substr(0, variable.find('='));
      if (name != "VELMORA_HOME" && name != "HOME" && name != "XDG_RUNTIME_DIR" &&
          name != "XDG_DOCUMENTS_DIR" && name != "CUPS_SERVER")
        env_strings.push_back(variable);
    }
    std::vector<char *> env;
    for (auto &s : env_strings)
      env.push_back(s.data());
    env.push_back(nullptr);
    return env;
  }

  // Runs a command of the program to its end; its exit status and what it printed.
  std::pair<int, std::string> command(std::vector<std::string> arguments)
  {
    std::string exe = VELMORA_BINARY_DIR "/app/velmora";
    std::vector<char *> argv = {exe.data()};
    for (auto &argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    fs::path out = home / "command.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    std::vector<char *> env = environment();
    int spawned = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      return {-1, ""};
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, velmora::test::readFile(out)};
  }

  // Waits (bounded) for the process to end; its exit status, or -1.
  // The exit status, or -1 when the program has not ended within a minute.
  int waitExit()
  {
    for (int i = 0; i < 1200; i++)
    {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  fs::path home;
  fs::path runtime;
  inline static int runs = 0;
  pid_t pid = -1;
  std::vector<std::string> env_strings;
};

TEST_F(Headless, ServesBothFamiliesAndStopsOnSignal)
{
  {
    std::ofstream old(home / "VelmoraForWindows.log");
    old << "an earlier run\n";
  }
  unsigned port = velmora_test::freePort();
  ASSERT_TRUE(start(port));
  for (int family : {AF_INET, AF_INET6})
  {
    velmora_test::RawConnection connection(family, port);
    ASSERT_TRUE(connection.connected());
    connection.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string options = connection.receiveResponse();
    EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << options;
    EXPECT_NE(options.find("Allow: GET, HEAD, OPTIONS, POST\r\n"), std::string::npos);
    // No printer is registered: the status page has nothing to show.
    connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string page = connection.receiveResponse();
    EXPECT_EQ(page.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << page;
  }

  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);

  std::string text = velmora::test::readFile(home / "VelmoraForWindows.log");
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF[M_INF] [", 0), 0u);
  size_t first_line_end = text.find('\n');
  EXPECT_NE(text.substr(0, first_line_end).find("]:Hello, Velmora!"), std::string::npos);
  EXPECT_EQ(text.find("an earlier run"), std::string::npos);
  EXPECT_NE(text.find("You selected cancel server==>"), std::string::npos);
}

TEST_F(Headless, AFolderPrinterAddedFromTheCommandLineStoresWhatItIsSent)
{
  if (!velmora::test::dnssdDaemonAnswers())
    GTEST_SKIP() << velmora::test::kNoDnssdDaemon;
  unsigned port = velmora_test::freePort();
  ASSERT_TRUE(start(port));
  // A second service is refused while this one runs.
  auto [second, secondText] =
      command({"--headless", "--port", std::to_string(velmora_test::freePort())});
  EXPECT_EQ(second, 1);
  EXPECT_NE(secondText.find("another Velmora is running"), std::string::npos) << secondText;

  fs::path target = home / "Inbox" / "Scans";
  auto [added, addedText] = command({"add-folder", target.string()});
  ASSERT_EQ(added, 0) << addedText;
  auto [listed, listing] = command({"printers"});
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(listing, "Save in Folder \"Scans\"\tsave-in-folder\tshared\tipp://" +
                         velmora::QVPrinterManager::getHostName().substr(
                             0, velmora::QVPrinterManager::getHostName().find('.')) +
                         ".local:" + std::to_string(port) +
                         "/ipp/print/save-in-folder_Scans\ton all interfaces\n");

  const std::string document = "%PDF-1.4\n% a tiny document\n%%EOF\n";
  fs::path source = home / "source.pdf";
  velmora::test::writeFile(source, document);
  for (int copy = 0; copy < 2; copy++)
    ASSERT_EQ(velmora::test::printFile(port, "/ipp/print/save-in-folder_Scans", source.string(),
                                       "application/pdf", "minutes"),
              IPP_STATUS_OK)
        << cupsLastErrorString();
  // Both are processed (the history lists them), and the second document of the same name
  // does not overwrite the first.
  ASSERT_TRUE(velmora::test::waitUntil([&] {
    std::string jobs = command({"jobs"}).second;
    std::size_t saved = 0;
    for (std::size_t at = 0;
         (at = jobs.find("\tok\tSave in Folder \"Scans\"\t", at)) != std::string::npos; at++)
      saved++;
    return saved == 2;
  }));
  EXPECT_EQ(velmora::test::readFile(target / "minutes.pdf"), document);
  EXPECT_EQ(velmora::test::readFile(target / "minutes 2.pdf"), document);
  // The received documents are not kept twice: the work folder (the user's documents folder +
  // "/Velmora") holds neither once they are saved.
  EXPECT_TRUE(fs::is_empty(home / "Documents" / "Velmora"));

  // The printer's status page and icon, where its adminurl and printer-icons point.
  {
    velmora_test::RawConnection connection(AF_INET, port);
    connection.send("GET /ipp/print/save-in-folder_Scans HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string page = connection.receiveResponse();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<h1>Save in Folder &quot;Scans&quot;</h1>"), std::string::npos) << page;
    connection.send(
        "GET /ipp/print/save-in-folder_Scans/icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string icon = connection.receiveResponse();
    EXPECT_EQ(icon.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << icon.substr(0, 200);
    EXPECT_NE(icon.find("Content-Type: image/png\r\n"), std::string::npos);
  }

  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);

  // Without a running instance, commands work on the files: the printer and the history
  // were saved at the stop.
  // (The port given with --port was for that run; the settings' port is listed now.)
  std::string offline = listing;
  offline.replace(offline.find(":" + std::to_string(port) + "/"), std::to_string(port).size() + 1,
                  ":8868");
  EXPECT_EQ(command({"printers"}).second, offline);
  std::string jobs = command({"jobs"}).second;
  EXPECT_NE(jobs.find("\tok\tSave in Folder \"Scans\"\t" + (target / "minutes.pdf").string()),
            std::string::npos)
      << jobs;
  auto [removed, removedText] = command({"remove", "Nobody"});
  EXPECT_EQ(removed, 1);
  EXPECT_NE(removedText.find("no printer named \"Nobody\""), std::string::npos);
}

// A lock held by a process that does not answer on the instance socket (a command working on
// the files) makes a start wait for it instead of giving up.
TEST_F(Headless, AStartWaitsForALockHeldByACommandOnTheFiles)
{
  std::string previous = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  velmora::SingleInstance holder;
  ASSERT_TRUE(holder.acquire());
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    holder.release();
  });
  unsigned port = velmora_test::freePort();
  bool started = start(port);
  release.join();
  if (previous.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  ASSERT_TRUE(started);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
}

// A holder that keeps the lock and answers nobody (a command working on the files, hung): the
// start waits for it its patience long, never serving meanwhile, and then gives up.
TEST_F(Headless, AStartNeverServesWhileASilentHolderKeepsTheLock)
{
  std::string previous = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  velmora::SingleInstance holder;
  ASSERT_TRUE(holder.acquire());
  unsigned port = velmora_test::freePort();
  EXPECT_FALSE(start(port)) << "served while another held the instance lock";
  // start gave up waiting for the port; the program gives up on the lock before it.
  int status = waitExit();
  holder.release();
  if (previous.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(fs::exists(home / "VelmoraForWindows.log")) << "it went on to start its log";
}

// Without XDG_RUNTIME_DIR the runtime folder is one only the user controls (in the user's
// cache folder, not a name in /tmp another user could create first); a folder that is not
// private is refused with what is wrong with it, and a start says exactly that.
TEST_F(Headless, RuntimeFallback)
{
  std::string previousRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  std::string previousHome = getenv("HOME") ? getenv("HOME") : "";
  std::string previousCache = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", home.c_str(), 1);
  fs::path fallback = home / ".cache" / "velmora-run";
  std::string error;
  EXPECT_EQ(velmora::SingleInstance::runtimeFolder(&error), fallback.string()) << error;
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);

  struct Case
  {
    const char *what;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"open to others",
       [&] {
         fs::permissions(fallback, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
       },
       fallback.string() + " is open to other users (mode 0755)"},
      {"a link",
       [&] {
         fs::remove_all(fallback);
         fs::create_directories(home / "elsewhere");
         fs::create_directory_symlink(home / "elsewhere", fallback);
       },
       fallback.string() + " is a symbolic link, not a folder of this user"},
      {"a file",
       [&] {
         fs::remove_all(fallback);
         velmora::test::writeFile(fallback, "");
       },
       fallback.string() + " is not a folder"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    c.plant();
    error.clear();
    EXPECT_EQ(velmora::SingleInstance::runtimeFolder(&error), "");
    EXPECT_EQ(error, c.reason);
  }
  if (geteuid() == 0)
  {
    // Another user's folder (only root can make one for the test).
    fs::remove_all(fallback);
    fs::create_directory(fallback);
    fs::permissions(fallback, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(velmora::SingleInstance::runtimeFolder(&error), "");
    EXPECT_EQ(error, fallback.string() + " belongs to another user (uid 65534)");
  }

  // A start tells the user what is wrong, not that another Velmora runs.
  fs::remove_all(fallback);
  fs::create_directories(fallback);
  fs::permissions(fallback, fs::perms::all);
  std::vector<std::string> kept;
  for (char *e : environment())
    if (e && strncmp(e, "XDG_RUNTIME_DIR=", 16) && strncmp(e, "XDG_CACHE_HOME=", 15))
      kept.push_back(e);
  std::vector<char *> env;
  for (std::string &e : kept)
    env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = VELMORA_BINARY_DIR "/app/velmora";
  std::string portText = std::to_string(velmora_test::freePort());
  char *argv[] = {exe.data(), const_cast<char *>("--headless"), const_cast<char *>("--port"),
                  portText.data(), nullptr};
  fs::path out = home / "start.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(waitExit(), 1);
  std::string said = velmora::test::readFile(out);
  EXPECT_NE(said.find(fallback.string() + " is open to other users (mode 0777)"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("talks to it"), std::string::npos) << said;

  auto restore = [](const char *name, const std::string &value) {
    if (value.empty())
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  };
  restore("XDG_RUNTIME_DIR", previousRuntime);
  restore("HOME", previousHome);
  restore("XDG_CACHE_HOME", previousCache);
}

// Without a display to open a window on (none named, or a stale one whose X server is gone)
// a plain start says so and serves as --headless does, rather than failing in the toolkit.
TEST_F(Headless, APlainStartWithoutAWorkingDisplayServesWithoutAWindow)
{
  unsigned unusedTcp = velmora_test::freePort();
  ASSERT_GT(unusedTcp, 6000u);
  const std::vector<std::string> displays = {"", ":987", "unix:987.0",
                                             "localhost:" + std::to_string(unusedTcp - 6000)};
  for (const std::string &display : displays)
  {
    SCOPED_TRACE("DISPLAY=" + display);
    std::vector<char *> env;
    for (char *e : environment())
      if (e && strncmp(e, "DISPLAY=", 8) && strncmp(e, "WAYLAND_DISPLAY=", 16) &&
          strncmp(e, "QT_QPA_PLATFORM=", 16))
        env.push_back(e);
    std::string displayVariable = "DISPLAY=" + display;
    if (!display.empty())
      env.push_back(displayVariable.data());
    env.push_back(nullptr);

    unsigned port = velmora_test::freePort();
    std::string exe = VELMORA_BINARY_DIR "/app/velmora";
    std::string portText = std::to_string(port);
    char *argv[] = {exe.data(), const_cast<char *>("--port"), portText.data(), nullptr};
    fs::path out = home / "start.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool serving = false;
    for (int i = 0; i < 100 && !serving; i++)
    {
      velmora_test::RawConnection probe(AF_INET, port);
      serving = probe.connected();
      if (!serving)
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(serving) << velmora::test::readFile(out);
    EXPECT_NE(velmora::test::readFile(out).find("no display to open a window on"),
              std::string::npos)
        << velmora::test::readFile(out);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(), 0);
  }
}

// A configuration folder another user could change is refused before anything is read from
// it: the service does not start (it would serve their TLS key and run the programs their
// printer list names) and a command does not run on it, each saying why on standard error
// and in the log. Cases that give a file to another user need root (CI runs as root).
TEST_F(Headless, AConfigurationFolderOthersCouldChangeIsRefused)
{
  struct Case
  {
    const char *what;
    bool needsRoot;
    std::function<void(const fs::path &configuration)> prepare;
    const char *reason;
  };
  const Case cases[] = {
      {"everyone may write into the folder", false,
       [](const fs::path &c) { fs::permissions(c, fs::perms::all, fs::perm_options::replace); },
       "every user may write into it"},
      {"everyone may write the printer list", false,
       [](const fs::path &c) {
         velmora::test::writeFile(c / "PrinterList.xml", "<printerlist/>");
         fs::permissions(c / "PrinterList.xml",
                         fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                             ~fs::perms::others_exec,
                         fs::perm_options::replace);
       },
       "every user may write it"},
      {"another user's folder", true,
       [](const fs::path &c) { EXPECT_EQ(chown(c.c_str(), 65534, 65534), 0); },
       "it belongs to another user"},
      {"another user's TLS key", true,
       [](const fs::path &c) {
         velmora::test::writeFile(c / "ServerKey.pem", "key");
         EXPECT_EQ(chown((c / "ServerKey.pem").c_str(), 65534, 65534), 0);
       },
       "it belongs to another user"},
  };
  for (const Case &c : cases)
  {
    if (c.needsRoot && geteuid() != 0)
      continue; // only root may give a file to another user
    SCOPED_TRACE(c.what);
    fs::remove_all(home / "Configuration");
    fs::remove(home / LOG_FILE_NAME);
    fs::create_directories(home / "Configuration");
    fs::permissions(home / "Configuration", fs::perms::owner_all, fs::perm_options::replace);
    c.prepare(home / "Configuration");

    if (start(velmora_test::freePort()))
    {
      ADD_FAILURE() << "served on a refused folder";
      kill(pid, SIGTERM);
    }
    EXPECT_EQ(waitExit(), 1);
    std::string log = velmora::test::readFile(home / LOG_FILE_NAME);
    EXPECT_NE(log.find("The configuration folder is refused"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;

    auto [status, output] = command({"printers"});
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("The configuration folder is refused"), std::string::npos) << output;
    EXPECT_NE(output.find((home / "Configuration").string()), std::string::npos) << output;
  }
}

TEST_F(Headless, RefusesAPortInUse)
{
  server *other = velmora_test::createTestServer();
  ASSERT_NE(other, nullptr);
  std::string exe = VELMORA_BINARY_DIR "/app/velmora";
  std::string port_text = std::to_string(other->port);
  char *argv[] = {exe.data(), const_cast<char *>("--headless"), const_cast<char *>("--port"),
                  port_text.data(), nullptr};
  std::vector<char *> env = environment();
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  EXPECT_EQ(waitExit(), 1);
  delete_server(other);
}

// The program's helper threads (the reaper of started programs, the instance socket's) run the
// crash handler on a signal stack of their own, so that a stack overflow there still leaves a
// dump. The sanitizer's own per-thread stacks are turned off in the child, as a release build
// has none.
TEST(HelperThreads, RunTheCrashHandlerOnASignalStackOfTheirOwn)
{
  fs::path runtime = fs::temp_directory_path() / ("velmora-stacks-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  std::string previousAsan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  std::string previousRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("ASAN_OPTIONS", (previousAsan + ":use_sigaltstack=0:detect_leaks=0").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::set<pid_t> before = velmora::test::processThreads();
        velmora::ChildProcesses children;
        pid_t child = children.spawn("/bin/sleep", {"30"}, false);
        if (child < 0)
          _exit(3);
        children.adopt(child);
        velmora::SingleInstance instance;
        if (!instance.acquire() || !instance.serve([](const std::vector<std::string> &) {
              return velmora::InstanceReply{};
            }))
          _exit(4);
        std::size_t started = velmora::test::processThreads().size() - before.size();
        // Each thread sets its stack up first thing: give both the moment to start.
        std::this_thread::sleep_for(500ms);
        std::vector<pid_t> without = velmora::test::threadsWithoutSignalStack(before);
        kill(child, SIGKILL);
        fprintf(stderr, "%zu threads started, %zu without a signal stack\n", started,
                without.size());
        _exit(started >= 2 && without.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  setenv("ASAN_OPTIONS", previousAsan.c_str(), 1);
  if (previousRuntime.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", previousRuntime.c_str(), 1);
  fs::remove_all(runtime);
}

} // namespace
