// `velmora --headless`: a real process serving on IPv4 and IPv6 until it is told to stop.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include <cups/cups.h>

#include "../service/dnssd_test_support.h"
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
  bool start(unsigned port, std::vector<std::string> extra = {})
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
    std::vector<char *> argv = {exe.data(), const_cast<char *>("--headless"),
                                const_cast<char *>("--port"), port_text.data()};
    for (auto &arg : extra)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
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

TEST_F(Headless, SharedPrinterStoresWhatItIsSent)
{
  if (!velmora::test::dnssdDaemonAnswers())
    GTEST_SKIP() << velmora::test::kNoDnssdDaemon;
  unsigned port = velmora_test::freePort();
  ASSERT_TRUE(start(port, {"--printer", "Front Desk"}));

  const std::string document = "%PDF-1.4\n% a tiny document\n%%EOF\n";
  fs::path source = home / "source.pdf";
  velmora::test::writeFile(source, document);
  http_t *http = nullptr;
  // The printer is listed once its registration is made; the loop bounds the wait.
  ipp_status_t status = IPP_STATUS_ERROR_NOT_FOUND;
  for (int attempt = 0; attempt < 50 && status == IPP_STATUS_ERROR_NOT_FOUND; attempt++)
  {
    if (attempt)
      std::this_thread::sleep_for(100ms);
    http = httpConnect2("127.0.0.1", (int)port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                        5000, nullptr);
    ASSERT_NE(http, nullptr);
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/velmora";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "minutes");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ippDelete(cupsDoFileRequest(http, request, "/ipp/print/velmora", source.c_str()));
    status = cupsLastError();
    httpClose(http);
  }
  ASSERT_EQ(status, IPP_STATUS_OK) << cupsLastErrorString();
  // With no host attached the document stays in the spool folder beside the program.
  EXPECT_EQ(velmora::test::readFile(home / "spool" / "minutes.pdf"), document);

  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(), 0);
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
