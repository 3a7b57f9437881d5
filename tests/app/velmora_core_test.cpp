// The application core with a real service on loopback and a stand-in for the PC's printers:
// the launch rules for the printer list, the service switch and its view, the receive counter,
// finished jobs, settings changes and printer commands.
#include "app/core/velmora_core.h"
#include "app/core/command_line.h"
#include "app/core/desktop_integration.h"

#include "diagnostics/log.h"
#include "tests/host/host_test_support.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/documents.h"
#include "tests/support/loopback.h"
#include "tests/support/private_named.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <net/if.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {
namespace {

class Recorder : public CoreObserver
{
public:
  void serviceChanged(const ServiceView &view) override
  {
    std::lock_guard<std::mutex> lock(m);
    views.push_back(view);
  }
  void receivingChanged(bool receiving) override
  {
    std::lock_guard<std::mutex> lock(m);
    receivings.push_back(receiving);
  }
  void showMessage(MessageIcon, const std::string &, const std::string &text) override
  {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(text);
  }
  void pendingChanged(const std::vector<PendingDocument> &pending) override
  {
    std::lock_guard<std::mutex> lock(m);
    pendingSizes.push_back(pending.size());
  }
  std::mutex m;
  std::vector<std::size_t> pendingSizes;
  std::vector<ServiceView> views;
  std::vector<bool> receivings;
  std::vector<std::string> messages;
};

class Core : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    setenv("XDG_DOCUMENTS_DIR", (dir_ / "home" / "Documents").c_str(), 1);
    // Printers that open documents need a desktop session: the tests name one.
    setenv("WAYLAND_DISPLAY", "velmora-test", 1);
    stub = std::make_shared<test::StubPrinters>();
    stub->setQueues({{"Laser", {"file:/dev/null", 1, 0, 2}}, {"Ink", {"file:/dev/null", 0, 1, 0}}});
    port = int(test::freePort());
    writeSettings(port);
  }
  void TearDown() override
  {
    core.reset();
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("WAYLAND_DISPLAY");
    TempHomeTest::TearDown();
  }
  void writeSettings(int servicePort, int firstRun = 1)
  {
    test::writeFile(
        configDir() / "Settings.xml",
        test::crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<settings>"}) + "<portNumber>" +
            std::to_string(servicePort) + "</portNumber>\r\n<workFolder>" +
            (dir_ / "spool").string() + "</workFolder>\r\n<isAppInitializingAfterInstall>" +
            std::to_string(firstRun) + "</isAppInitializingAfterInstall>\r\n</settings>\r\n");
  }
  void launch()
  {
    core = std::make_unique<CVelmoraCore>(&recorder, stub);
    core->load();
    core->start();
  }
  bool waitState(int state)
  {
    return test::waitUntil([&] { return core->serviceView().serviceState == state; }, 20s);
  }
  std::string listFile() { return test::readFile(configDir() / "PrinterList.xml"); }
  // Starts the service with an open-on-PC printer that asks before it opens (check
  // HasFatalFailure after it).
  void launchWithAskingPrinter()
  {
    writeSettings(port, 0);
    launch();
    ASSERT_TRUE(waitState(1));
    ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
    ASSERT_EQ(runCommand(*core, {"ask-before-open", "Open on PC", "on"}).status, kExitOk);
  }

  std::shared_ptr<test::StubPrinters> stub;
  Recorder recorder;
  std::unique_ptr<CVelmoraCore> core;
  int port = 0;
};

TEST_F(Core, TheFirstLaunchSharesThePCsPrintersAndLaterOnesReadTheList)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  launch();
  ASSERT_TRUE(waitState(1));
  EXPECT_EQ(core->serviceView(), (ServiceView{1, "Running...", "", false, true, true, 1}));
  std::vector<PrinterInfo> infos = core->printerInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].name, "Laser");
  EXPECT_EQ(core->printerItems()[1].setting.settings_numBins, 2);
  EXPECT_NE(listFile().find("<printerTitle>Ink</printerTitle>"), std::string::npos);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/pc-printer_Laser"), IPP_STATUS_OK);
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  core->quit();
  core.reset();

  // The next launch reads the list (the first-run flag was saved at Quit), also the printer
  // added last, and shares them again.
  stub->setQueues({{"Laser", {"file:/dev/null", 1, 0, 2}}});
  launch();
  ASSERT_TRUE(waitState(1));
  infos = core->printerInfos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].isEnabled, 0); // "Ink" is no longer installed
  EXPECT_EQ(infos[1].isEnabled, 1);
  EXPECT_EQ(infos[2].name, "Open on PC");
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/pc-printer_Ink"),
            IPP_STATUS_ERROR_NOT_FOUND);

  // The switch: off, then on again (a user start registers from the lists).
  core->stopService();
  ASSERT_TRUE(waitState(0));
  EXPECT_EQ(core->serviceView(),
            (ServiceView{0, "Stopped", "Server has been shut down", false, false, true, 2}));
  core->toggleService();
  ASSERT_TRUE(waitState(1));
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);
}

TEST_F(Core, ALaunchWhoseServiceFailsNeverLosesTheList)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  test::writeFile(configDir() / "PrinterList.xml", "");
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addSaveInFolderPrinter((dir_ / "in").string()).ok);
  core->quit();
  core.reset();
  std::string saved = listFile();

  // The port is taken at the next launch: the service stops at once, and Quit leaves the list
  // as it was instead of writing the empty lists over it.
  int taken = -1;
  int takenPort = 0;
  taken = test::listenLoopback(&takenPort);
  writeSettings(takenPort, 0);
  launch();
  ASSERT_TRUE(waitState(0));
  EXPECT_EQ(core->serviceView().statusText, "Stopped");
  core->quit();
  core.reset();
  EXPECT_EQ(listFile(), saved);

  // After such a launch, a start on a free port reads the list and shares the printers.
  launch();
  ASSERT_TRUE(waitState(0));
  SettingsValues values = core->settingsValues();
  values.portNumber = port;
  EXPECT_TRUE(core->applySettings(values));
  ASSERT_TRUE(waitState(1));
  EXPECT_EQ(core->printerInfos().size(), 1u);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/save-in-folder_in"), IPP_STATUS_OK);
  close(taken);
}

TEST_F(Core, PrinterCommandsWhileTheServiceRuns)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  ASSERT_TRUE(core->addSaveInFolderPrinter((dir_ / "in").string()).ok);
  // The same printer again: refused with the window's message.
  CommandResult again = core->addOpenOnPCPrinter();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Failed to add printer, because the same printer already exists!");

  struct Refusal
  {
    const char *from, *to, *text;
  };
  const Refusal refusals[] = {
      {"Open on PC", "Front@Desk", "The printer's name can't contain character '@'"},
      {"Open on PC", "Save in Folder \"in\"", "The same printer name is exist."},
      {"Open on PC", "Open on PC", "The same printer name is exist."},
      {"Nobody", "Somebody", "Failed to rename this printer!"},
  };
  for (const Refusal &r : refusals)
    EXPECT_EQ(core->renamePrinter(r.from, r.to).text, r.text) << r.to;

  // A rename advertises the printer under its new name at the same path.
  ASSERT_TRUE(core->renamePrinter("Open on PC", "Desk").ok);
  EXPECT_EQ(core->registry().host().registeredPrinters().back().settings_printerName, "Desk");
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);
  EXPECT_NE(listFile().find("<printerTitle>Desk</printerTitle>"), std::string::npos);

  // Withheld and shared again; withheld printers stay listed and are saved so.
  ASSERT_TRUE(core->setPrinterEnabled("Desk", false).ok);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"),
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_NE(listFile().find("<isEnabled>0</isEnabled>"), std::string::npos);
  // A disabled printer renamed while the service runs is not advertised.
  ASSERT_TRUE(core->renamePrinter("Desk", "Front Desk").ok);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"),
            IPP_STATUS_ERROR_NOT_FOUND);
  ASSERT_TRUE(core->setPrinterEnabled("Front Desk", true).ok);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);

  ASSERT_TRUE(core->removePrinter("Front Desk").ok);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"),
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(core->removePrinter("Front Desk").text,
            "Failed to remove \"Front Desk\" printer(running)!");
  EXPECT_EQ(core->printerInfos().size(), 1u);
}

TEST_F(Core, ReceivingLastsUntilTheLastDocumentAndFinishedJobsGoToTheHistory)
{
  writeSettings(port, 0);
  core = std::make_unique<CVelmoraCore>(&recorder, stub);
  core->load();
  HostSlots &slots = core->registry().host().slots;
  slots.jobWillReceive(nullptr);
  slots.jobWillReceive(nullptr);
  slots.jobReceived(nullptr);
  EXPECT_EQ(core->serviceView().message, "Receiving...");
  slots.jobAborted(nullptr);
  EXPECT_EQ(core->serviceView().message, "");
  EXPECT_EQ(recorder.receivings, (std::vector<bool>{true, false}));

  HostJob job;
  job.printerName = "Laser";
  job.filename = (dir_ / "spool" / "memo.pdf").string();
  job.format = "application/pdf";
  job.attrs = ippNew();
  ippAddInteger(job.attrs, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 3);
  ippAddString(job.attrs, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-short-edge");
  slots.jobFinished(job, nullptr, 0);
  ippDelete(job.attrs);
  std::vector<JobRecord> jobs = core->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].fileName, "memo.pdf");
  EXPECT_EQ(jobs[0].printState, 0);
  EXPECT_EQ(jobs[0].copies, 3);
  EXPECT_EQ(jobs[0].sides, 3);       // two-sided short edge
  EXPECT_EQ(jobs[0].printerType, 4); // no such printer in the registry
  EXPECT_NE(test::readFile(configDir() / "PrinterJob.xml").find("memo.pdf"), std::string::npos);
  core->clearAllJobs();
  EXPECT_TRUE(core->jobs().empty());
  EXPECT_EQ(core->settingsValues().printerJobID, 0);
}

// Quit stops the documents being printed rather than wait for them (the window would freeze
// until they end), waits for them once, and frees nothing a job thread that runs on still uses.
TEST_F(Core, QuitStopsDocumentsBeingPrintedAndWaitsOnce)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  // The handler's state is shared with it: a handler that ignores the stop outlives the core.
  struct Held
  {
    std::mutex m;
    bool entered = false, released = false, left = false;
    std::vector<int> aborts;
  };
  fs::path source = dir_ / "memo.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  for (bool honourAbort : {true, false})
  {
    SCOPED_TRACE(honourAbort ? "a handler that stops" : "a handler that runs on");
    auto held = std::make_shared<Held>();
    PrintHandler handler = [held, honourAbort](const std::string &, const std::string &, ipp_t *,
                                               const std::atomic<int> *abort, PrintReport *) {
      std::unique_lock<std::mutex> lock(held->m);
      held->entered = true;
      for (int i = 0; i < 3000 && !held->released && !(honourAbort && abort->load() != 0); i++)
      {
        lock.unlock();
        std::this_thread::sleep_for(10ms);
        lock.lock();
      }
      held->aborts.push_back(abort->load());
      held->left = true;
      return 1;
    };
    auto isSet = [held](bool Held::*flag) {
      std::lock_guard<std::mutex> lock(held->m);
      return held.get()->*flag;
    };
    core = std::make_unique<CVelmoraCore>(&recorder, stub);
    core->setPrintHandlers(handler, handler);
    core->load();
    core->start();
    ASSERT_TRUE(waitState(1));
    std::string resource;
    for (const PrinterItem &item : core->printerItems())
      if (item.printerTitle == "Laser")
        resource = "/" + item.setting.settings_rp;
    ASSERT_FALSE(resource.empty());
    ASSERT_EQ(test::printFile(unsigned(port), resource, source, "application/pdf", "memo"),
              IPP_STATUS_OK);
    ASSERT_TRUE(test::waitUntil([&] { return isSet(&Held::entered); }));

    QVIPPServer *host = &core->registry().host();
    core->quit();
    if (honourAbort)
    {
      EXPECT_TRUE(isSet(&Held::left));
      EXPECT_EQ(held->aborts, std::vector<int>{kJobStopping});
      EXPECT_EQ(host->runningJobs(), 0);
      // The stopped job is in the history as failed.
      ASSERT_EQ(core->jobs().size(), 1u);
      EXPECT_EQ(core->jobs()[0].printState, 0);
      core.reset();
    }
    else
    {
      // Quit has returned while the document is still being printed.
      EXPECT_FALSE(isSet(&Held::left));
      EXPECT_EQ(host->runningJobs(), 1);
      // The core goes; the host stays for the job thread, which ends later and calls nothing
      // of what went (AddressSanitizer would see it).
      core.reset();
      {
        std::lock_guard<std::mutex> lock(held->m);
        held->released = true;
      }
      EXPECT_TRUE(test::waitUntil([&] { return host->runningJobs() == 0; }));
    }
  }
}

TEST(CoreSettings, TheGeneralPageChecksPortFolderAndFormats)
{
  std::string folder = fs::temp_directory_path().string();
  struct Case
  {
    const char *port, *folder, *formats;
    const char *refusal; // empty: accepted
  };
  const Case cases[] = {
      {"8868", "", "application/pdf",
       "The word directory does not exist. Please enter the correct directory"},
      {"1023", "", "application/pdf", "You can only change port number in 1024~65535!"},
      {"65536", "", "application/pdf", "You can only change port number in 1024~65535!"},
      {"8868 ", "", "application/pdf", "You can only change port number in 1024~65535!"},
      {"123456", "", "application/pdf", "You can only change port number in 1024~65535!"},
      {"01024", "", "application/pdf", ""},
      {"65535", "", "a,b,c", "The print formats is wrong. Please enter the correct print formats"},
      {"65535", "", "a,b,c,", ""},
  };
  for (const Case &c : cases)
  {
    // The folder is the temporary folder unless the case names one that does not exist.
    bool missingFolder = std::string(c.refusal).find("directory") != std::string::npos;
    std::optional<CommandResult> result = CVelmoraCore::checkGeneralSettings(
        c.port, missingFolder ? "/no/such/folder" : folder, c.formats);
    EXPECT_EQ(result ? result->text : "", c.refusal) << c.port << " " << c.formats;
  }
}

TEST_F(Core, OnlyServiceSettingsRestartTheService)
{
  writeSettings(port, 0);
  core = std::make_unique<CVelmoraCore>(&recorder, stub);
  core->load();
  struct Case
  {
    const char *change;
    std::function<void(SettingsValues &)> apply;
    bool restarts;
  };
  const Case cases[] = {
      {"start at login", [](SettingsValues &v) { v.isAppPowerboot = 1; }, false},
      {"update frequency", [](SettingsValues &v) { v.updatetypeflag = 3; }, false},
      {"port", [](SettingsValues &v) { v.portNumber += 1; }, true},
      {"default-port flag", [](SettingsValues &v) { v.isDefaultPortNumber = 0; }, true},
      {"formats", [](SettingsValues &v) { v.printFormats = "application/pdf,image/urf"; }, true},
      {"work folder", [&](SettingsValues &v) { v.workFolder = (dir_ / "other").string(); }, true},
  };
  for (const Case &c : cases)
  {
    SettingsValues values = core->settingsValues();
    c.apply(values);
    EXPECT_EQ(core->applySettings(values), c.restarts) << c.change;
    EXPECT_EQ(core->settingsValues().portNumber, values.portNumber);
  }
  EXPECT_EQ(core->registry().host().workDirectory(), (dir_ / "other").string() + "/");
  EXPECT_NE(test::readFile(configDir() / "Settings.xml").find("<updatetypeflag>3</updatetypeflag>"),
            std::string::npos);
}

// A settings page opened before the DNS-SD registration was set (by the command line) does
// not end it when it is saved: the registration changes only through setDnsRegistration.
TEST_F(Core, SavedSettingsKeepTheDnsRegistration)
{
  writeSettings(port, 0);
  core = std::make_unique<CVelmoraCore>(&recorder, stub);
  core->load();
  const SettingsValues opened = core->settingsValues();
  const std::string key = (dir_ / "velmora.key").string();
  test::writeFile(key, "key \"velmora-key\" { algorithm hmac-sha256; secret \"YWJj\"; };\n");
  chmod(key.c_str(), 0600);
  CommandResult result = core->setDnsRegistration({"dyn.test", "127.0.0.1:5300", key, {}});
  ASSERT_TRUE(result.ok) << result.text;
  core->applySettings(opened);
  EXPECT_EQ(core->dnsRegistration().zone, "dyn.test");
  EXPECT_EQ(core->dnsRegistration().keyFile, key);
  EXPECT_NE(test::readFile(configDir() / "Settings.xml").find("<dnsZone>dyn.test</dnsZone>"),
            std::string::npos);
  EXPECT_NE(core->dnsRegistrationStatus().find("not active (the service is not running)"),
            std::string::npos)
      << core->dnsRegistrationStatus();
  ASSERT_TRUE(core->setDnsRegistration({}).ok);
  EXPECT_EQ(core->dnsRegistrationStatus(), "");
}

// The zone follows the service: the records come when it runs, go when the switch stops it
// and come back when it starts again, follow a printer that stops being shared, and leave at
// Quit.
TEST_F(Core, TheDnsZoneFollowsTheServiceSwitch)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  test::PrivateNamed named;
  std::string error;
  ASSERT_TRUE(named.start(dir_ / "named", &error)) << error;
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->setDnsRegistration({"dyn.test",
                                        "127.0.0.1:" + std::to_string(named.port()),
                                        named.keyFile(),
                                        {"127.0.0.1"}})
                  .ok);
  const std::string both = "Ink._ipp._tcp.dyn.test.\nLaser._ipp._tcp.dyn.test.\n";
  auto instances = [&] {
    std::string text = named.ask("PTR", "_ipp._tcp.dyn.test");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start + 1));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string &line : lines)
      sorted += line;
    return sorted;
  };
  EXPECT_TRUE(test::waitUntil([&] { return instances() == both; }, 20s)) << instances();
  EXPECT_NE(core->dnsRegistrationStatus().find("working, 2 printer(s) registered"),
            std::string::npos)
      << core->dnsRegistrationStatus();
  const std::string machine = CVelmoraCore::hostName();
  const std::string host = machine.substr(0, machine.find('.')) + ".dyn.test";
  EXPECT_EQ(named.ask("A", host), "127.0.0.1\n");

  core->stopService();
  ASSERT_TRUE(waitState(0));
  EXPECT_TRUE(test::waitUntil([&] { return instances().empty(); }, 20s)) << instances();
  EXPECT_EQ(named.ask("A", host), "");
  core->startService();
  ASSERT_TRUE(waitState(1));
  EXPECT_TRUE(test::waitUntil([&] { return instances() == both; }, 20s)) << instances();

  ASSERT_TRUE(core->setPrinterEnabled("Ink", false).ok);
  EXPECT_TRUE(test::waitUntil([&] { return instances() == "Laser._ipp._tcp.dyn.test.\n"; }, 20s))
      << instances();
  core->quit();
  EXPECT_EQ(instances(), "");
  EXPECT_EQ(named.ask("PTR", "b._dns-sd._udp.dyn.test"), "");
}

// The settings dialog only commands the core: the core writes and removes the start-at-login
// entry when the flag changes, and tells where the settings and the log are.
TEST_F(Core, TheCoreKeepsTheStartAtLoginEntryAndTellsWhereItsFilesAre)
{
  writeSettings(port, 0);
  core = std::make_unique<CVelmoraCore>(&recorder, stub);
  core->load();
  SettingsValues values = core->settingsValues();
  values.isAppPowerboot = 1;
  core->applySettings(values);
  std::string entry = test::readFile(autostartEntryPath());
  EXPECT_NE(entry.find("Exec=\"" + executablePath() + "\" -autorun\n"), std::string::npos) << entry;
  values.isAppPowerboot = 0;
  core->applySettings(values);
  EXPECT_FALSE(fs::exists(autostartEntryPath()));

  EXPECT_EQ(CVelmoraCore::programFiles().configurationFolder, configDir().string());
  EXPECT_EQ(CVelmoraCore::programFiles().logFile, log_get_path());
}

// With no DNS-SD daemon no printer can be registered: registering all stops at the first.
TEST_F(Core, RegisteringAllStopsAtTheFirstFailure)
{
  // A fresh process: the bus connection of this one would be inherited by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        fs::path log = dir_ / "program" / "test.log";
        log_start(log.c_str());
        QVPrinterManager registry(nullptr, stub);
        registry.addOpenOnPCPrinter();
        registry.addSaveInFolderPrinter("/srv/in");
        registry.host().setPort(port);
        registry.host().setWorkDirectory((dir_ / "spool").string());
        registry.host().startServiceThread();
        test::waitUntil([&] { return registry.host().listeningPort() != 0; });
        int result = registry.registerAllPrinters();
        log_close();
        std::string text = test::readFile(log);
        std::size_t attempts = 0;
        for (std::size_t at = text.find("register_dnsservice:"); at != std::string::npos;
             at = text.find("register_dnsservice:", at + 1))
          attempts++;
        registry.host().stopIPPServer();
        if (result != 0 || attempts != 1)
          fputs(text.c_str(), stderr);
        _exit(result == 0 && attempts == 1 ? 0 : 10 + int(attempts));
      },
      ::testing::ExitedWithCode(0), "");
}

// What the host registers follows the printer list: printers disabled, removed or renamed
// while the service is stopped are not advertised again at the next start (a renamed one
// only under its new name).
TEST_F(Core, ChangesWhileStoppedReachTheNextStart)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  auto registeredNames = [&] {
    std::vector<std::string> names;
    for (const PrinterSetting &s : core->registry().host().registeredPrinters())
      names.push_back(s.settings_printerName);
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(registeredNames(), (std::vector<std::string>{"Ink", "Laser", "Open on PC"}));

  core->stopService();
  ASSERT_TRUE(waitState(0));
  ASSERT_TRUE(core->setPrinterEnabled("Ink", false).ok);
  ASSERT_TRUE(core->removePrinter("Laser").ok);
  ASSERT_TRUE(core->renamePrinter("Open on PC", "Desk").ok);
  core->startService();
  ASSERT_TRUE(waitState(1));
  EXPECT_EQ(core->serviceView().statusText, "Running...");
  EXPECT_EQ(registeredNames(), (std::vector<std::string>{"Desk"}));
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/pc-printer_Ink"),
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/pc-printer_Laser"),
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);
}

// A rename needs a name of its own: not blank, and not another printer's name in other ASCII
// case (the printer's own name in other case is a rename). The command line and the window
// both come through here.
TEST_F(Core, RenameRefusesBlankNamesAndNamesDifferingOnlyInCase)
{
  writeSettings(port, 0);
  core = std::make_unique<CVelmoraCore>(&recorder, stub);
  core->loadOffline();
  ASSERT_TRUE(core->addPCPrinter("Laser").ok);
  ASSERT_TRUE(core->addPCPrinter("Ink").ok);
  struct Case
  {
    const char *newName;
    const char *refusal; // empty: accepted
  };
  const Case cases[] = {
      {"", kBlankNameText},
      {"   ", kBlankNameText},
      {" \t ", kBlankNameText},
      {"INK", "The same printer name is exist."},
      {"ink", "The same printer name is exist."},
      {"LASER", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string("\"") + c.newName + "\"");
    CommandResult result = core->renamePrinter(core->printerInfos()[0].name, c.newName);
    EXPECT_EQ(result.ok, !*c.refusal);
    EXPECT_EQ(result.text, c.refusal);
  }
  EXPECT_EQ(core->printerInfos()[0].name, "LASER");
  EXPECT_EQ(core->printerInfos().size(), 2u);
  // Adding a printer whose name differs from a listed one only in case is refused too.
  fs::create_directories(dir_ / "a" / "Scans");
  fs::create_directories(dir_ / "b" / "scans");
  ASSERT_TRUE(core->addSaveInFolderPrinter((dir_ / "a" / "Scans").string()).ok);
  EXPECT_EQ(core->addSaveInFolderPrinter((dir_ / "b" / "scans").string()).text,
            "Failed to add printer, because the same printer already exists!");
}

// The history tells where a save-in-folder job's document went: the copy under the name it
// took ("name 2.pdf" beside an older "name.pdf"); a copy that failed records no path.
TEST_F(Core, TheHistoryRecordsTheFileActuallyWritten)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  launch();
  ASSERT_TRUE(waitState(1));
  fs::path target = dir_ / "Scans";
  fs::create_directories(target);
  ASSERT_TRUE(core->addSaveInFolderPrinter(target.string()).ok);
  std::string resource = "/" + core->printerItems()[0].printerResourceURL;
  fs::path source = dir_ / "source.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  for (int i = 1; i <= 2; i++)
  {
    ASSERT_EQ(test::printFile(unsigned(port), resource, source.string(), "application/pdf", "memo"),
              IPP_STATUS_OK);
    ASSERT_TRUE(test::waitUntil([&] { return core->jobs().size() == std::size_t(i); }));
  }
  std::vector<JobRecord> jobs = core->jobs();
  EXPECT_EQ(jobs[1].fullFileName, (target / "memo.pdf").string());
  EXPECT_EQ(jobs[0].fileName, "memo 2.pdf");
  EXPECT_EQ(jobs[0].fullFileName, (target / "memo 2.pdf").string());
  EXPECT_TRUE(fs::exists(jobs[0].fullFileName));

  // The folder can no longer be written: the job fails and records no path in it.
  fs::remove_all(target);
  test::writeFile(target, "a file where the folder was");
  ASSERT_EQ(test::printFile(unsigned(port), resource, source.string(), "application/pdf", "late"),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return core->jobs().size() == 3; }));
  JobRecord failed = core->jobs()[0];
  EXPECT_EQ(failed.printState, 0);
  EXPECT_TRUE(failed.fullFileName.empty() || fs::exists(failed.fullFileName))
      << failed.fullFileName;
  EXPECT_EQ(failed.fullFileName.find(target.string() + "/"), std::string::npos)
      << failed.fullFileName;
  EXPECT_NE(failed.message.find("can't be created"), std::string::npos) << failed.message;
}

// Job ids go on growing across runs: no client and no file name sees an id twice.
TEST_F(Core, JobIdsAreNeverGivenAgainAfterARestart)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  fs::path target = dir_ / "Scans";
  fs::path source = dir_ / "source.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  std::string resource;
  // A job without a name is saved under its number.
  const auto printUnnamed = [&] {
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ipp_t *response = test::ippCall(unsigned(port), resource, request, source.string());
    int id = test::ippInteger(response, "job-id");
    ippDelete(response);
    return id;
  };
  std::vector<int> ids;
  for (int run = 0; run < 2; run++)
  {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    launch();
    ASSERT_TRUE(waitState(1));
    if (run == 0)
      ASSERT_TRUE(core->addSaveInFolderPrinter(target.string()).ok);
    resource = "/" + core->printerItems()[0].printerResourceURL;
    for (int i = 0; i < 2; i++)
    {
      std::size_t before = core->jobs().size();
      ids.push_back(printUnnamed());
      ASSERT_TRUE(test::waitUntil([&] { return core->jobs().size() == before + 1; }));
    }
    core->quit();
    core.reset();
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  // A job that did not say how many copies printed one.
  launch();
  ASSERT_FALSE(core->jobs().empty());
  EXPECT_EQ(core->jobs()[0].copies, 1);
  core->quit();
  core.reset();
  for (int id : ids)
    EXPECT_TRUE(fs::exists(target / ("Job No." + std::to_string(id) + ".pdf"))) << id;
  EXPECT_FALSE(fs::exists(target / "Job No.2 2.pdf"));
}

// After "Failed to start" the service still runs with the "on" switch shown: the tray's
// toggle stops it as that switch would, and the switches come back enabled.
TEST_F(Core, TheTrayToggleAfterAFailedStartStopsTheService)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No daemon to register with: a start by the user fails to register the printers.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        writeSettings(port, 0);
        core = std::make_unique<CVelmoraCore>(&recorder, stub);
        core->loadOffline();
        bool ok = core->addOpenOnPCPrinter().ok;
        core.reset();
        launch();
        ok = ok && waitState(1);
        core->stopService();
        ok = ok && waitState(0);
        core->startService();
        ok = ok && test::waitUntil(
                       [&] { return core->serviceView().statusText == "Failed to start"; }, 20s);
        core->toggleService();
        ok =
            ok && test::waitUntil([&] { return core->serviceView().statusText == "Stopped"; }, 20s);
        ServiceView view = core->serviceView();
        ok = ok && view.switchEnabled && !view.switchOn && view.serviceState == 0;
        core->toggleService();
        ok = ok &&
             test::waitUntil([&] { return core->serviceView().statusText != "Stopped"; }, 20s) &&
             test::waitUntil([&] { return core->serviceView().serviceState != 2; }, 20s);
        ok = ok && core->serviceView().switchEnabled;
        core.reset();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// Who may print, from the command line to the running service without a restart.
TEST_F(Core, AccessCommandsApplyToTheRunningServiceAndAreSaved)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  ASSERT_TRUE(core->addSaveInFolderPrinter((dir_ / "in").string()).ok);
  cupsSetPasswordCB2([](const char *, http_t *, const char *, const char *,
                        void *) -> const char * { return nullptr; },
                     nullptr);

  const struct
  {
    std::vector<std::string> command;
    int exit;
  } commands[] = {
      {{"allow", "10.0.0.0/8,"}, kExitFailed},
      {{"allow", "10.0.0.0/33"}, kExitFailed},
      {{"allow", "127.0.0.1/32,::1"}, kExitOk},
      {{"require-login", "Open on PC", "maybe"}, kExitUsage},
      {{"require-login", "Nobody", "on"}, kExitFailed},
      {{"require-login", "Open on PC", "on"}, kExitOk},
      {{"ask-before-open", "Save in Folder \"in\"", "on"}, kExitFailed},
      {{"ask-before-open", "Open on PC", "on"}, kExitOk},
  };
  for (const auto &c : commands)
    EXPECT_EQ(runCommand(*core, c.command).status, c.exit) << c.command[0] << " " << c.command[1];

  EXPECT_EQ(core->accessSettings().allowedClients, "127.0.0.1/32,::1/128");
  EXPECT_EQ(access_policy_text(core->registry().host().accessPolicy()), "127.0.0.1/32,::1/128");
  EXPECT_NE(test::readFile(configDir() / "Settings.xml")
                .find("<allowedClients>127.0.0.1/32,::1/128</allowedClients>"),
            std::string::npos);
  EXPECT_NE(listFile().find("<settings_requireLogin>1</settings_requireLogin>"), std::string::npos);
  EXPECT_NE(listFile().find("<settings_askBeforeOpen>1</settings_askBeforeOpen>"),
            std::string::npos);

  // The running printer now asks for a login; its queries stay open; the other does not ask.
  const std::string document = (dir_ / "doc.pdf").string();
  test::writeFile(document, "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(test::printerStatus(unsigned(port), "/ipp/print/open-on-pc"), IPP_STATUS_OK);
  ipp_status_t locked =
      test::printFile(unsigned(port), "/ipp/print/open-on-pc", document, "application/pdf", "a");
  EXPECT_TRUE(locked == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
              locked == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED)
      << ippErrorString(locked);
  EXPECT_EQ(runCommand(*core, {"require-login", "Open on PC", "off"}).status, kExitOk);
  EXPECT_EQ(core->registry().host().registeredPrinters().front().settings_requireLogin, 0);
}

// A printer that asks before it opens holds each document until the user answers: Open
// opens it, Discard and no answer in time delete it, and the history and velmora jobs say
// which, with the sender.
TEST_F(Core, DocumentsOfAskingPrintersWaitForOpenOrDiscard)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  // The desktop's opener records what it is asked to open.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::path opened = dir_ / "opened.txt";
  test::writeFile(bin / "xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  launchWithAskingPrinter();
  if (HasFatalFailure())
    return;
  const std::string document = (dir_ / "doc.pdf").string();
  test::writeFile(document, "%PDF-1.4\n%%EOF\n");

  const struct
  {
    const char *jobName;
    const char *answer; // the command that answers, none: nobody answers
    const char *result; // what velmora jobs shows
    bool opens;
  } cases[] = {
      {"minutes", "open", "ok", true},
      {"invoice", "discard", "discarded", false},
      {"letter", nullptr, "discarded (not answered)", false},
  };
  std::size_t done = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.jobName);
    if (!c.answer)
      core->setPendingAnswerTime(500ms);
    ASSERT_EQ(test::printFile(unsigned(port), "/ipp/print/open-on-pc", document, "application/pdf",
                              c.jobName),
              IPP_STATUS_OK);
    ASSERT_TRUE(test::waitUntil([&] { return core->pendingDocuments().size() == 1; }));
    PendingDocument pending = core->pendingDocuments()[0];
    EXPECT_EQ(pending.printerName, "Open on PC");
    EXPECT_EQ(pending.documentName, c.jobName);
    EXPECT_EQ(pendingSenderText(pending), "jo from 127.0.0.1");
    EXPECT_NE(runCommand(*core, {"pending"}).text.find(pending.id + "\t"), std::string::npos);
    // Nothing is opened before the answer.
    EXPECT_FALSE(fs::exists(opened) && test::readFile(opened).find(c.jobName) != std::string::npos);
    if (c.answer)
      EXPECT_EQ(runCommand(*core, {c.answer, pending.id}).status, kExitOk);
    ASSERT_TRUE(test::waitUntil([&] { return core->jobs().size() == done + 1; }, 20s));
    done++;
    EXPECT_TRUE(core->pendingDocuments().empty());
    // An answer comes once: the document is gone from the list.
    EXPECT_EQ(runCommand(*core, {"discard", pending.id}).status, kExitFailed);
    JobRecord job = core->jobs()[0];
    EXPECT_EQ(job.printState, c.opens ? 1 : 0);
    EXPECT_EQ(job.senderAddress, "127.0.0.1");
    EXPECT_EQ(job.requestingUser, "jo");
    std::string line = runCommand(*core, {"jobs"}).text;
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(std::string("\t") + c.result + "\tOpen on PC\t"), std::string::npos)
        << line;
    EXPECT_EQ(fs::exists(opened) && test::readFile(opened).find(c.jobName) != std::string::npos,
              c.opens);
    // A document not opened is not kept.
    if (!c.opens)
      EXPECT_TRUE(job.fullFileName.empty()) << job.fullFileName;
  }
  {
    // The window heard of each document coming and going.
    std::lock_guard<std::mutex> lock(recorder.m);
    EXPECT_EQ(std::count(recorder.pendingSizes.begin(), recorder.pendingSizes.end(), 1u), 3);
  }
  // The outcomes survive in the history file.
  std::string history = test::readFile(configDir() / "PrinterJob.xml");
  EXPECT_NE(history.find("<outcome>discarded</outcome>"), std::string::npos);
  EXPECT_NE(history.find("<outcome>not-answered</outcome>"), std::string::npos);
  setenv("PATH", oldPath.c_str(), 1);
}

// What a client names (its user name) reaches the terminal through velmora
// pending and velmora jobs with its control characters escaped: it can't forge a line of the
// list the owner decides from, nor move the cursor.
TEST_F(Core, NamesFromClientsAreListedWithTheirControlCharactersEscaped)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  launchWithAskingPrinter();
  if (HasFatalFailure())
    return;
  const std::string document = (dir_ / "doc.pdf").string();
  test::writeFile(document, "%PDF-1.4\n%%EOF\n");
  const std::string sender = "jo\x1b[2K\r1\t12:00\tOpen on PC\tbank.pdf\tboss\n\xc2\x9b";
  ASSERT_EQ(test::printFile(unsigned(port), "/ipp/print/open-on-pc", document, "application/pdf",
                            "note\rfake",
                            [&](ipp_t *request) {
                              ipp_attribute_t *user =
                                  ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME);
                              ippSetString(request, &user, 0, sender.c_str());
                            }),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return core->pendingDocuments().size() == 1; }));
  std::string id = core->pendingDocuments()[0].id;
  std::string pending = runCommand(*core, {"pending"}).text;
  EXPECT_EQ(runCommand(*core, {"discard", id}).status, kExitOk);
  ASSERT_TRUE(test::waitUntil([&] { return core->jobs().size() == 1; }, 20s));
  std::string jobs = runCommand(*core, {"jobs"}).text;
  for (const std::string &list : {pending, jobs})
  {
    SCOPED_TRACE(list);
    // One line, of the five or six fields the list has: nothing forged.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    EXPECT_EQ(list.find_first_of("\x1b\r"), std::string::npos);
    EXPECT_EQ(list.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(list.find("jo\\x1B[2K\\x0D1\\x0912:00\\x09Open on PC\\x09bank.pdf\\x09boss\\x0A"
                        "\\xC2\\x9B"),
              std::string::npos);
  }
  EXPECT_EQ(std::count(pending.begin(), pending.end(), '\t'), 5);
  EXPECT_EQ(std::count(jobs.begin(), jobs.end(), '\t'), 4);
}

// Received documents wait where only this account reads them: the work folder is private
// (even one an older version left open) and each document, received or converted from
// raster, is this account's alone until it is delivered; a folder printer's copy has the
// mode the user's umask gives.
TEST_F(Core, ReceivedDocumentsArePrivateUntilDelivered)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  mode_t oldMask = umask(022);
  fs::create_directories(dir_ / "spool");
  fs::permissions(dir_ / "spool", fs::perms(0755));
  launchWithAskingPrinter();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(int(fs::status(dir_ / "spool").permissions()), 0700);
  ASSERT_EQ(runCommand(*core, {"add-folder", (dir_ / "out").string()}).status, kExitOk);
  const std::string pdf = (dir_ / "doc.pdf").string();
  test::writeFile(pdf, "%PDF-1.4\n%%EOF\n");
  testsupport::UrfPage page;
  page.width = 120;
  page.height = 80;
  page.data = testsupport::encodeWhite(80);
  const std::string urf = (dir_ / "page.urf").string();
  testsupport::writeFile(urf, testsupport::urfFile(1, {page}));

  const struct
  {
    const char *path, *format;
  } documents[] = {{pdf.c_str(), "application/pdf"}, {urf.c_str(), "image/urf"}};
  for (const auto &d : documents)
  {
    SCOPED_TRACE(d.format);
    ASSERT_EQ(test::printFile(unsigned(port), "/ipp/print/open-on-pc", d.path, d.format, "held"),
              IPP_STATUS_OK);
    ASSERT_TRUE(test::waitUntil([&] { return core->pendingDocuments().size() == 1; }));
    int waiting = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir_ / "spool"))
    {
      waiting++;
      EXPECT_EQ(int(entry.status().permissions()), 0600) << entry.path();
    }
    EXPECT_GE(waiting, 1);
    EXPECT_EQ(runCommand(*core, {"discard", core->pendingDocuments()[0].id}).status, kExitOk);
    ASSERT_TRUE(test::waitUntil([&] { return core->pendingDocuments().empty(); }));
  }

  ASSERT_EQ(test::printFile(unsigned(port), "/ipp/print/save-in-folder_out", pdf, "application/pdf",
                            "kept"),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir_ / "out" / "kept.pdf"); }, 20s));
  EXPECT_EQ(int(fs::status(dir_ / "out" / "kept.pdf").permissions()), 0644);
  umask(oldMask);
}

// Quit does not wait ten minutes for an answer: the waiting document is discarded.
TEST_F(Core, QuitDiscardsDocumentsStillWaiting)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  ASSERT_TRUE(core->setAskBeforeOpen("Open on PC", true).ok);
  const std::string document = (dir_ / "doc.pdf").string();
  test::writeFile(document, "%PDF-1.4\n%%EOF\n");
  ASSERT_EQ(
      test::printFile(unsigned(port), "/ipp/print/open-on-pc", document, "application/pdf", "late"),
      IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return core->pendingDocuments().size() == 1; }));
  // The job thread ends within Quit's one bounded wait and records the document.
  core->quit();
  EXPECT_TRUE(core->pendingDocuments().empty());
  ASSERT_EQ(core->jobs().size(), 1u);
  EXPECT_EQ(core->jobs()[0].outcome, kJobOutcomeNotAnswered);
}

// The interfaces a printer is advertised on: a chosen interface that exists is kept in the
// list and the printer is advertised there; a name no interface has is refused and changes
// nothing.
TEST_F(Core, APrinterIsAdvertisedOnTheInterfacesChosenAndUnknownOnesAreRefused)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  writeSettings(port, 0);
  launch();
  ASSERT_TRUE(waitState(1));
  ASSERT_TRUE(core->addOpenOnPCPrinter().ok);
  ASSERT_TRUE(core->renamePrinter("Open on PC", "Velmora Iface " + std::to_string(getpid())).ok);
  const std::string title = core->printerItems()[0].printerTitle;

  InstanceReply missing = runCommand(*core, {"advertise-on", title, "lo,velmora-none0"});
  EXPECT_EQ(missing.status, kExitFailed);
  EXPECT_NE(missing.text.find("No network interface named \"velmora-none0\""), std::string::npos)
      << missing.text;
  EXPECT_EQ(core->registeredPrinters().front().settings_interface, "");

  EXPECT_EQ(runCommand(*core, {"advertise-on", title, " lo , lo"}).status, kExitOk);
  EXPECT_EQ(core->registeredPrinters().front().settings_interface, "lo");
  EXPECT_NE(listFile().find("<settings_interface>lo</settings_interface>"), std::string::npos);
  EXPECT_NE(runCommand(*core, {"printers"}).text.find("\ton lo\n"), std::string::npos);
  std::optional<test::BrowsedService> browsed = test::waitForService("_ipp._tcp", title, 10s);
  ASSERT_TRUE(browsed);
  EXPECT_EQ(browsed->interfaceIndex, if_nametoindex("lo"));

  EXPECT_EQ(runCommand(*core, {"advertise-on", title, "all"}).status, kExitOk);
  EXPECT_EQ(core->registeredPrinters().front().settings_interface, "");
  EXPECT_NE(runCommand(*core, {"printers"}).text.find("\ton all interfaces\n"), std::string::npos);
}

// The values of the named attributes in the printer's Get-Printer-Attributes answer, over
// libcups; media-col-default gives its media-size x-dimension.
std::map<std::string, std::string> printerDefaultsAnswered(unsigned port,
                                                           const std::string &resource)
{
  std::map<std::string, std::string> values;
  ipp_t *response = test::ippCall(port, resource, ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  for (const char *name : {"media-default", "sides-default", "print-color-mode-default"})
    if (ipp_attribute_t *attr = ippFindAttribute(response, name, IPP_TAG_KEYWORD))
      values[name] = ippGetString(attr, 0, nullptr);
  if (ipp_attribute_t *col =
          ippFindAttribute(response, "media-col-default", IPP_TAG_BEGIN_COLLECTION))
    if (ipp_t *size = ippGetCollection(
            ippFindAttribute(ippGetCollection(col, 0), "media-size", IPP_TAG_BEGIN_COLLECTION), 0))
      values["x-dimension"] =
          std::to_string(ippGetInteger(ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER), 0));
  ippDelete(response);
  return values;
}

// The defaults the owner chooses for a PC printer are what its next Get-Printer-Attributes
// answers, are kept in the list file, and a value the printer does not support is refused
// with its field named; cleared, the built-in defaults come back.
TEST_F(Core, APrintersDefaultsAreAnsweredAfterAChangeAndUnsupportedOnesAreRefused)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  launch();
  ASSERT_TRUE(waitState(1));
  const std::string resource = "/ipp/print/pc-printer_Laser";
  std::map<std::string, std::string> builtIn = printerDefaultsAnswered(unsigned(port), resource);
  ASSERT_EQ(builtIn["media-default"], "na_executive_7.25x10.5in");

  PrinterSetting setting = core->printerItems()[1].setting;
  ASSERT_EQ(setting.settings_printerName, "Laser");
  CVelmoraCore::PrinterDefaultChoices choices = CVelmoraCore::printerDefaultChoices(setting);
  // The values furthest from the built-in ones the printer supports.
  CVelmoraCore::PrinterDefaults chosen{"iso_a4_210x297mm", choices.sides.back(),
                                       choices.colorModes.front()};
  ASSERT_TRUE(core->setPrinterDefaults("Laser", chosen).ok);
  std::map<std::string, std::string> answered = printerDefaultsAnswered(unsigned(port), resource);
  EXPECT_EQ(answered["media-default"], "iso_a4_210x297mm");
  EXPECT_EQ(answered["x-dimension"], "21000");
  EXPECT_EQ(answered["sides-default"], chosen.sides);
  EXPECT_EQ(answered["print-color-mode-default"], chosen.colorMode);
  EXPECT_NE(listFile().find("<settings_mediaDefault>iso_a4_210x297mm</settings_mediaDefault>"),
            std::string::npos);

  struct Refusal
  {
    CVelmoraCore::PrinterDefaults defaults;
    const char *field;
  };
  const Refusal refusals[] = {
      {{"iso_a9_37x52mm", "", ""}, "Paper size"},
      {{"", setting.settings_duplex ? "two-sided" : "two-sided-long-edge", ""}, "Two-sided"},
      {{"", "", setting.settings_color > 0 ? "bi-level" : "color"}, "Colour mode"},
  };
  for (const Refusal &r : refusals)
  {
    CommandResult refused = core->setPrinterDefaults("Laser", r.defaults);
    EXPECT_FALSE(refused.ok) << r.field;
    EXPECT_EQ(refused.title, r.field);
  }
  // Refusals changed nothing.
  EXPECT_EQ(printerDefaultsAnswered(unsigned(port), resource), answered);

  ASSERT_TRUE(core->setPrinterDefaults("Laser", {}).ok);
  EXPECT_EQ(printerDefaultsAnswered(unsigned(port), resource), builtIn);
  EXPECT_EQ(listFile().find("settings_mediaDefault"), std::string::npos);
}

} // namespace
} // namespace velmora

// Who a web request's peer may act for: a socket of this machine only for its own account; one
// not found in the socket tables only when it does not count as this machine.
// A command sent to the running instance names its paths as this process sees them: the path
// arguments and the --out value become absolute, nothing else does.
TEST(CommandPaths, PathArgumentsAndOutputsBecomeAbsolute)
{
  const std::string here = fs::current_path().string();
  using Words = std::vector<std::string>;
  const struct
  {
    Words sent;
    Words expected;
  } cases[] = {
      {{"add-folder", "Scans"}, {"add-folder", here + "/Scans"}},
      {{"add-app", "bin/../viewer"}, {"add-app", here + "/viewer"}},
      {{"rename", "a", "b"}, {"rename", "a", "b"}},
      {{"export-profile", "--host", "pc", "--out", "p.mobileconfig"},
       {"export-profile", "--host", "pc", "--out", here + "/p.mobileconfig"}},
      {{"register-dns", "dyn.test", "127.0.0.1:53", "keys/k.key"},
       {"register-dns", "dyn.test", "127.0.0.1:53", here + "/keys/k.key"}},
      {{"register-dns", "--address", "192.0.2.1", "dyn.test", "ns", "k.key", "--address", "x"},
       {"register-dns", "--address", "192.0.2.1", "dyn.test", "ns", here + "/k.key", "--address",
        "x"}},
      {{"register-dns", "off"}, {"register-dns", "off"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(velmora::withAbsolutePaths(c.sent), c.expected) << c.sent[0];
}

TEST(CoreSignIn, APeerActsOnlyForTheAccountThatOwnsItsSocket)
{
  const std::string me = velmora::CVelmoraCore::processUser();
  const uid_t uid = geteuid();
  const struct
  {
    velmora::PeerFacts peer;
    std::string user;
    bool acts;
  } cases[] = {
      {{"192.0.2.7", false, false, 0}, me, true},
      {{"127.0.0.1", true, false, 0}, me, false},
      {{"127.0.0.1", true, true, uid}, me, true},
      {{"127.0.0.2", false, true, uid}, me, true},
      {{"127.0.0.1", true, true, uid + 1}, me, false},
      {{"127.0.0.1", true, true, uid}, "no-such-account-here", false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.peer.address + " for " + c.user);
    EXPECT_EQ(velmora::CVelmoraCore::peerActsFor(c.peer, c.user), c.acts);
  }
}
