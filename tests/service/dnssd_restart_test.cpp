// Printers stay discoverable when the DNS-SD daemon restarts: the test stops the avahi-daemon
// that the test services script started (by the PID the script recorded), starts it again
// with the same loopback-only configuration, and browses for every printer again.
//
// It runs alone (other tests would lose the daemon meanwhile) and only with a daemon the
// script started: a daemon that was already running is never touched.
#include "service/dnssd/dnssd_registration.h"
#include "service/ipp_service.h"

#include "dnssd_test_support.h"
#include "service_fixture.h"

#include "diagnostics/log.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr char kRegtype[] = "_ipp._tcp,_universal";
constexpr char kUuid[] = "urn:uuid:0d7c51e2-9a0b-4d3f-8c21-6e4b2a9f7c30";

// True while process pid runs (a zombie counts as ended).
bool alive(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(") ");
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

bool waitUntil(const std::function<bool()> &done, milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done())
  {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The daemon the test services script started: stopped and started again, its new PID
// written back for the script. Whatever happens in the test, a stopped daemon is started
// again before the test ends.
class ScriptDaemon
{
public:
  bool available() const { return !conf_.empty() && !pidFile_.empty() && pid() > 0; }

  pid_t pid() const
  {
    std::ifstream in(pidFile_);
    long value = 0;
    in >> value;
    return (pid_t)value;
  }

  bool stop()
  {
    pid_t old = pid();
    if (old <= 0 || kill(old, SIGTERM) != 0)
      return false;
    stopped_ = true;
    return waitUntil([old] { return !alive(old); }, 10s);
  }

  bool start()
  {
    auto result = velmora::test::runCommand(
        {"avahi-daemon", "--no-drop-root", "--no-chroot", "-f", conf_, "-D"}, 20s);
    if (result.exitStatus != 0)
      return false;
    std::ifstream in("/run/avahi-daemon/pid");
    long value = 0;
    in >> value;
    if (value <= 0)
      return false;
    std::ofstream(pidFile_, std::ios::trunc) << value << "\n";
    stopped_ = false;
    return waitUntil([] { return velmora::test::dnssdDaemonAnswers(); }, 15s);
  }

  ~ScriptDaemon()
  {
    if (stopped_)
      start();
  }

private:
  std::string env(const char *name) const
  {
    const char *value = getenv(name);
    return value ? value : "";
  }
  std::string conf_ = env("VELMORA_AVAHI_CONF");
  std::string pidFile_ = env("VELMORA_AVAHI_PID_FILE");
  bool stopped_ = false;
};

TEST(DnssdDaemonRestart, EveryPrinterIsAdvertisedAgain)
{
  ScriptDaemon daemon;
  if (!daemon.available())
    GTEST_SKIP() << "avahi-daemon was not started by scripts/test-services.sh; a daemon this "
                    "run did not start is never restarted";
  ASSERT_TRUE(velmora::test::dnssdDaemonAnswers()) << velmora::test::kNoDnssdDaemon;

  fs::path dir = fs::temp_directory_path() / ("velmora-dnssd-restart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  log_close();
  log_start((dir / "service.log").c_str());
  server *srv = nullptr;
  for (int attempt = 0; attempt < 10 && !srv; attempt++)
    srv =
        create_server(nullptr, "My Host", dir.c_str(), "application/pdf", velmora_test::freePort());
  ASSERT_NE(srv, nullptr);
  std::thread loop([srv] { run_server(srv); });

  const std::string tag = std::to_string(getpid());
  const std::string names[] = {"Restart Front " + tag, "Restart Back " + tag};
  int index = 0;
  for (const std::string &name : names)
  {
    std::string rp = "ipp/print/restart" + std::to_string(index++);
    EXPECT_EQ(register_dnsservice(srv, name.c_str(), kUuid, rp.c_str(), "Lab", "Acme", "P1",
                                  nullptr, 1, 0, 1, kRegtype),
              1);
  }
  for (const std::string &name : names)
    EXPECT_TRUE(velmora::test::waitForService("_ipp._tcp", name, 10s)) << name;

  ASSERT_TRUE(daemon.stop());
  // The library reports the loss on each registration's socket.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string log = velmora::test::readFile(dir / "service.log");
        size_t first = log.find("Lost the DNS-SD daemon");
        return first != std::string::npos &&
               log.find("Lost the DNS-SD daemon", first + 1) != std::string::npos;
      },
      10s));
  ASSERT_TRUE(daemon.start());

  for (const std::string &name : names)
  {
    auto found = velmora::test::waitForService("_ipp._tcp", name, 20s);
    ASSERT_TRUE(found) << name << " is not advertised again";
    auto resolved = velmora::test::resolveService(*found, 10s);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, srv->port);
    EXPECT_EQ(velmora::test::txtValue(resolved->txt, "ty"), name);
    EXPECT_TRUE(velmora::test::waitForService("_universal._sub._ipp._tcp", name, 10s)) << name;
  }

  // Removal still ends the new advertisements.
  for (const std::string &name : names)
  {
    EXPECT_EQ(remove_dnsservice_for_name(srv, name.c_str()), 1);
    EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", name, 10s));
  }
  stop_server(srv);
  loop.join();
  delete_server(srv);
  log_close();
  log_start("/dev/null");
  fs::remove_all(dir);
}

} // namespace
