// `velmora --headless`: a real process serving on IPv4 and IPv6 until it is told to stop.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "../service/service_fixture.h"
#include "tests/support/files.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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
  }
  void TearDown() override
  {
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(home);
  }

  // Starts the program and waits (bounded) until it accepts connections.
  bool start(unsigned port)
  {
    std::string home_env = "VELMORA_HOME=" + home.string();
    std::vector<std::string> env_strings = {home_env, "AVAHI_COMPAT_NOWARN=1"};
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "VELMORA_HOME=", 13))
        env_strings.push_back(*e);
    std::vector<char *> env;
    for (auto &s : env_strings)
      env.push_back(s.data());
    env.push_back(nullptr);
    std::string exe = VELMORA_BINARY_DIR "/app/velmora";
    std::string port_text = std::to_string(port);
    char *argv[] = {exe.data(), const_cast<char *>("--headless"), const_cast<char *>("--port"),
                    port_text.data(), nullptr};
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0)
      return false;
    for (int i = 0; i < 100; i++)
    {
      velmora_test::RawConnection probe(AF_INET, port);
      if (probe.connected())
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits (bounded) for the process to end; its exit status, or -1.
  int waitExit()
  {
    for (int i = 0; i < 200; i++)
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
  pid_t pid = -1;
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

  auto stop_started = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 5s);

  std::string text = velmora::test::readFile(home / "VelmoraForWindows.log");
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF[M_INF] [", 0), 0u);
  size_t first_line_end = text.find('\n');
  EXPECT_NE(text.substr(0, first_line_end).find("]:Hello, Velmora!"), std::string::npos);
  EXPECT_EQ(text.find("an earlier run"), std::string::npos);
  EXPECT_NE(text.find("You selected cancel server==>"), std::string::npos);
}

TEST_F(Headless, RefusesAPortInUse)
{
  server *other = velmora_test::createTestServer();
  ASSERT_NE(other, nullptr);
  std::string exe = VELMORA_BINARY_DIR "/app/velmora";
  std::string port_text = std::to_string(other->port);
  std::string home_env = "VELMORA_HOME=" + home.string();
  char *argv[] = {exe.data(), const_cast<char *>("--headless"), const_cast<char *>("--port"),
                  port_text.data(), nullptr};
  char *env[] = {home_env.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env), 0);
  EXPECT_EQ(waitExit(), 1);
  delete_server(other);
}

} // namespace
