// What the desktop program asks of the system: the avahi-daemon check (with stand-ins for
// the daemon and the service manager, and once through the real daemon), the update check's
// days and the updater's arguments, the start-at-login entry and file URIs.
#include "app/core/desktop_integration.h"

#include "diagnostics/log.h"
#include "diagnostics/program_dir.h"
#include "tests/support/files.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {
namespace {

TEST(DnssdCheck, OutcomesOfTheDaemonAndItsStart)
{
  struct Case
  {
    const char *name;
    std::vector<bool> answers; // successive answers of the daemon
    DaemonStart start;
    DnssdCheck expected;
    int startCalls;
  };
  const Case cases[] = {
      {"running", {true}, DaemonStart::Failed, DnssdCheck::Available, 0},
      {"started", {false, false, true}, DaemonStart::Started, DnssdCheck::Available, 1},
      {"started but silent", {false}, DaemonStart::Started, DnssdCheck::CannotStart, 1},
      {"start refused", {false}, DaemonStart::Failed, DnssdCheck::CannotStart, 1},
      {"not installed", {false}, DaemonStart::NotInstalled, DnssdCheck::NotInstalled, 1},
      {"no systemd", {false}, DaemonStart::NoServiceManager, DnssdCheck::NoServiceManager, 1},
  };
  for (const Case &c : cases)
  {
    std::size_t asked = 0;
    int starts = 0;
    DnssdDaemon daemon{[&] { return c.answers[std::min(asked++, c.answers.size() - 1)]; },
                       [&] {
                         starts++;
                         return c.start;
                       }};
    EXPECT_EQ(checkDnssdDaemon(daemon, 300ms), c.expected) << c.name;
    EXPECT_EQ(starts, c.startCalls) << c.name;
  }
  // Each failure has its text; a daemon that cannot start has its own.
  EXPECT_NE(dnssdErrorText(DnssdCheck::NotInstalled).find("avahi-daemon"), std::string::npos);
  EXPECT_EQ(dnssdErrorText(DnssdCheck::NoServiceManager), dnssdErrorText(DnssdCheck::NotInstalled));
  EXPECT_NE(dnssdErrorText(DnssdCheck::CannotStart), dnssdErrorText(DnssdCheck::NotInstalled));
  EXPECT_NE(dnssdInstallText().find("apt install avahi-daemon"), std::string::npos);
}

TEST(DnssdCheck, TheRealDaemonAnswersAndABusWithoutOneDoesNot)
{
  // In a fresh process whose system bus leads nowhere the daemon cannot answer (a fork would
  // inherit this process's bus connection).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
        _exit(systemDnssdDaemon().answers() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // Checked after the child has run: libdbus keeps the bus connection this makes.
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  EXPECT_TRUE(systemDnssdDaemon().answers());
}

TEST(UpdateCheck, DueByFrequencyAndDay)
{
  auto day = [](int weekday, int monthDay) {
    std::tm t{};
    t.tm_wday = weekday;
    t.tm_mday = monthDay;
    return t;
  };
  struct Case
  {
    int flag, weekday, monthDay;
    bool due;
  };
  const Case cases[] = {
      {1, 2, 14, true}, {2, 1, 14, true}, {2, 2, 14, false}, {3, 3, 1, true},
      {3, 1, 2, false}, {0, 1, 1, false}, {4, 1, 1, false},  {-1, 1, 1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(updateCheckDue(c.flag, day(c.weekday, c.monthDay)), c.due)
        << c.flag << " " << c.weekday;
}

TEST(UpdateCheck, TheUpdatersSixArguments)
{
  const std::string folder = "https://releases.test/velmora/";
  EXPECT_EQ(updaterArguments("2.8.3.0", "/opt/velmora/velmora", folder, true),
            (std::vector<std::string>{"2.8.3.0", "/opt/velmora/velmora", folder, "App_Update.xml",
                                      "Velmora", "1"}));
  EXPECT_EQ(updaterArguments("", "/a b/velmora", folder, false).back(), "0");
  EXPECT_EQ(updaterArguments("", "/a b/velmora", folder, false)[1], "/a b/velmora");
}

// The program has no web site: a build given no release folder names none, and an updater
// beside the program is then not started (it would look for releases at an address that
// leads nowhere).
TEST(UpdateCheck, WithoutAReleaseFolderTheUpdaterIsNotStarted)
{
  EXPECT_EQ(releaseFolder(), "");
  fs::path home = fs::temp_directory_path() / ("velmora-updater-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  test::writeFile(home / kUpdaterName, "#!/bin/sh\nexit 0\n");
  fs::permissions(home / kUpdaterName, fs::perms::owner_all);
  setenv("VELMORA_HOME", home.c_str(), 1);
  SystemLauncher launcher;
  EXPECT_FALSE(launcher.startUpdater(true)) << "started without a release folder";
  unsetenv("VELMORA_HOME");
  fs::remove_all(home);
}

class StartAtLogin : public test::TempHomeTest
{};

TEST_F(StartAtLogin, TheEntryStartsTheProgramHiddenAndGoesAway)
{
  EXPECT_EQ(autostartEntryPath(), home() + "/.config/autostart/velmora.desktop");
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(autostartEntryPath(), (dir_ / "config" / "autostart" / "velmora.desktop").string());
  EXPECT_FALSE(startAtLoginEnabled());
  ASSERT_TRUE(setStartAtLogin(true, "/opt/Velmora 2/velmora"));
  std::string entry = test::readFile(autostartEntryPath());
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nExec=\"/opt/Velmora 2/velmora\" -autorun\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(startAtLoginEnabled());
  // Reserved characters are escaped inside the quotes, "%" doubled.
  EXPECT_NE(
      autostartEntryText("/opt/a$b%c/velmora").find("Exec=\"/opt/a\\\\$b%%c/velmora\" -autorun"),
      std::string::npos);
  // A path that would break the entry's lines is refused.
  std::string error;
  EXPECT_FALSE(setStartAtLogin(true, "/opt/a\nExec=evil", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(test::readFile(autostartEntryPath()).find("/opt/Velmora 2/velmora"), std::string::npos);
  ASSERT_TRUE(setStartAtLogin(false, ""));
  EXPECT_FALSE(startAtLoginEnabled());
  EXPECT_TRUE(setStartAtLogin(false, "")); // already gone
  unsetenv("XDG_CONFIG_HOME");
}

TEST(FileUri, EncodesWhatAUriMayNotHold)
{
  EXPECT_EQ(fileUri("/home/jo/My Doc#1%.pdf"), "file:///home/jo/My%20Doc%231%25.pdf");
  EXPECT_EQ(fileUri("/tmp/\xC3\xA9t\xC3\xA9"), "file:///tmp/%C3%A9t%C3%A9");
}

TEST(SystemLauncher, RevealingAMissingFileFailsAndNoUpdaterMeansNone)
{
  SystemLauncher launcher;
  EXPECT_FALSE(launcher.reveal("/nonexistent/velmora/file.pdf"));
  fs::path home = fs::temp_directory_path() / ("velmora-launch-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("VELMORA_HOME", home.c_str(), 1);
  EXPECT_FALSE(launcher.startUpdater(true));
  unsetenv("VELMORA_HOME");
  fs::remove_all(home);
}

// The manual the window opens: every section the window names is there, and every link inside
// it leads to a section that is there (no page outside it).
TEST(UserManual, EverySectionTheWindowOpensAndEveryLinkLeadsToASection)
{
  std::string html = test::readFile(fs::path(VELMORA_SOURCE_DIR) / "data" / kManualFileName);
  ASSERT_FALSE(html.empty());
  std::set<std::string> ids;
  const std::regex id(R"re(\bid="([^"]*)")re"), href(R"re(\bhref="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator();
       ++it)
    EXPECT_TRUE(ids.insert((*it)[1]).second) << "id \"" << (*it)[1] << "\" twice";
  for (const char *section : kManualSections)
    EXPECT_EQ(ids.count(section), 1u) << section;
  int links = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator();
       ++it, ++links)
  {
    std::string target = (*it)[1];
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(target[0], '#') << target;
    EXPECT_EQ(ids.count(target.substr(1)), 1u) << target;
  }
  EXPECT_GT(links, 10);
}

TEST(UserManual, ItsAddressIsTheFileBesideTheProgramWithTheSection)
{
  // The test's build puts the manual beside this program, as the program's build does.
  std::string path = executableDirectory() + "/" + kManualFileName;
  ASSERT_EQ(manualPath(), path);
  EXPECT_EQ(manualAddress(kManualStart), fileUri(path));
  EXPECT_EQ(manualAddress(kManualFirewall), fileUri(path) + "#firewall");
}

} // namespace
} // namespace velmora
