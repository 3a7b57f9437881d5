// The host with a real service on loopback: its lifecycle and registered list, job dispatch to
// the virtual printers and the print slots, and received documents processed on job threads.
#include "host/desktop_entry.h"
#include "host/desktop_session.h"
#include "host/ipp_host.h"
#include "host/printer_registry.h"
#include "host/virtual_printers.h"
#include "service/ipp/ipp_jobs.h"

#include "diagnostics/log.h"
#include "persistence/configuration_paths.h"
#include "service/http/tls_transport.h"
#include "tests/host/host_test_support.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/busy_load.h"
#include "tests/support/documents.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {
namespace {

using test::printerSetting;

// A host whose notifications a test can watch.
class HostTest : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    // Printers that open documents need a desktop session: the tests name one.
    setenv("WAYLAND_DISPLAY", "velmora-test", 1);
    host = std::make_unique<QVIPPServer>(nullptr);
    host->slots.serverState = [this](void *, int state) {
      if (onServerState)
        onServerState(state);
      std::lock_guard<std::mutex> lock(m);
      states.push_back(state);
    };
    host->slots.serverStopped = [this](void *) {
      std::lock_guard<std::mutex> lock(m);
      states.push_back(-1);
    };
    host->slots.jobFinished = [this](const HostJob &job, void *, int ok) {
      std::lock_guard<std::mutex> lock(m);
      finished.push_back({job.printerName, job.filename, ok});
    };
  }
  void TearDown() override
  {
    host.reset();
    unsetenv("WAYLAND_DISPLAY");
    TempHomeTest::TearDown();
  }
  bool needDaemon()
  {
    if (test::dnssdDaemonAnswers())
      return true;
    return false;
  }
  // Starts the service on a free port and waits until it runs.
  bool startService()
  {
    host->setWorkDirectory((dir_ / "spool").string());
    host->setPrintFormats("application/pdf,image/jpeg,image/png");
    host->setPort(int(test::freePort()));
    host->startServiceThread();
    return test::waitUntil([this] { return host->isRunning() && host->listeningPort() != 0; });
  }
  std::vector<int> stateLog()
  {
    std::lock_guard<std::mutex> lock(m);
    return states;
  }
  struct Finished
  {
    std::string printer, file;
    int ok;
  };
  std::vector<Finished> finishedJobs()
  {
    std::lock_guard<std::mutex> lock(m);
    return finished;
  }

  std::unique_ptr<QVIPPServer> host;
  std::function<void(int)> onServerState;
  std::mutex m;
  std::vector<int> states;
  std::vector<Finished> finished;
};

TEST_F(HostTest, WorkDirectoryGetsOneMoreSlashAndExists)
{
  fs::path spool = dir_ / "a" / "b";
  EXPECT_TRUE(host->setWorkDirectory(spool.string()));
  EXPECT_EQ(host->workDirectory(), spool.string() + "/");
  EXPECT_TRUE(fs::is_directory(spool));
  host->setWorkDirectory(spool.string() + "/");
  EXPECT_EQ(host->workDirectory(), spool.string() + "//");
  EXPECT_FALSE(host->setWorkDirectory("/proc/no/such"));
}

TEST_F(HostTest, RegistersOncePerNameAndAgainAfterARestart)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  PrinterSetting laser = printerSetting("Laser", "ipp/print/laser");
  PrinterSetting lower = printerSetting("laser", "ipp/print/laser-2");
  PrinterSetting unnamed = printerSetting("", "");
  onServerState = [&](int state) {
    // The first start: printers registered from the serverState handler.
    if (state != 0 || !stateLog().empty())
      return;
    EXPECT_EQ(host->addToRegisterPrinter(&laser), 1);
    EXPECT_EQ(host->addToRegisterPrinter(&laser), 1);
    EXPECT_EQ(host->addToRegisterPrinter(&lower), 1);
    EXPECT_EQ(host->addToRegisterPrinter(&unnamed), 1);
    EXPECT_EQ(host->addToRegisterPrinter(nullptr), 0);
  };
  ASSERT_TRUE(startService());
  ASSERT_TRUE(test::waitUntil([&] { return stateLog().size() == 1; }));
  EXPECT_EQ(host->registeredPrinters().size(), 3u);
  unsigned port = host->listeningPort();
  EXPECT_EQ(test::printerStatus(port, "/ipp/print/laser"), IPP_STATUS_OK);
  EXPECT_EQ(test::printerStatus(port, "/ipp/print/laser-2"), IPP_STATUS_OK);
  // Empty name and path: advertised as "My WiFi Printer" at ipp/print/wifiprinter.
  EXPECT_EQ(test::printerStatus(port, "/ipp/print/wifiprinter"), IPP_STATUS_OK);

  // Names compare ASCII letters regardless of case; other characters must be equal.
  EXPECT_EQ(host->findPrinter("LASER")->settings_rp, "ipp/print/laser");
  EXPECT_FALSE(host->findPrinter("Lasers"));

  // A start requested while the stop is under way waits for it, then starts and registers
  // the printers of the list again by itself.
  host->stopIPPServer();
  host->startServiceThread();
  ASSERT_TRUE(test::waitUntil([&] { return stateLog().size() == 3; }, 30s));
  EXPECT_EQ(stateLog(), (std::vector<int>{0, -1, 0}));
  ASSERT_TRUE(test::waitUntil([&] { return host->listeningPort() != 0; }));
  EXPECT_EQ(test::printerStatus(host->listeningPort(), "/ipp/print/laser-2"), IPP_STATUS_OK);

  // Withdrawn: gone from the list and from the service.
  EXPECT_EQ(host->unregisterPrinter(&laser), 1);
  EXPECT_EQ(host->registeredPrinters().size(), 2u);
  EXPECT_EQ(test::printerStatus(host->listeningPort(), "/ipp/print/laser"),
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(host->unregisterFirst(), 1);
  EXPECT_EQ(host->registeredPrinters().size(), 1u);
}

// A stop asked for at any moment of the service's start-up ends it: shutdown returns, never
// left joining a service thread that polls on. The stop comes after a delay that steps
// through the start-up, while busy threads load the machine (bounded: a thousand starts).
TEST_F(HostTest, AStopAskedAnyTimeDuringTheStartEndsTheService)
{
  test::BusyLoad load;
  const int kStarts = 1000;
  for (int i = 0; i < kStarts; i++)
  {
    auto one = std::make_shared<QVIPPServer>(nullptr);
    one->setWorkDirectory((dir_ / "spool").string());
    one->setPrintFormats("application/pdf");
    one->setPort(int(test::freePort()));
    one->startServiceThread();
    // 0 to 200 us after the start, in steps of 1 us: the start-up's first steps, where a
    // stop used to be lost.
    const int delay_us = i % 200;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
    while (std::chrono::steady_clock::now() < until)
    {}
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread stop([one, done] {
      one->shutdown();
      *done = true;
    });
    // Far beyond any start and stop; a lost stop never ends (the loop polls on for good).
    if (!test::waitUntil([&] { return done->load(); }, 60s))
    {
      ADD_FAILURE() << "shutdown did not return; the stop came " << delay_us
                    << " us after the start";
      fflush(stdout);
      std::_Exit(1); // the host's threads can't be ended from here
    }
    stop.join();
  }
}

// The service's TLS key and certificate are made in the configuration folder at the first
// start (the key readable by the user only), serve encrypted connections on the service's
// port, and are the same after a restart.
TEST_F(HostTest, TheServiceKeepsItsTlsKeyInTheConfigurationFolderAcrossRestarts)
{
  ASSERT_TRUE(startService());
  const std::string key = configurationFile(TLS_KEY_FILE_NAME);
  const std::string certificate = configurationFile(TLS_CERTIFICATE_FILE_NAME);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = test::readFile(certificate);
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
  http_t *http = httpConnect2("127.0.0.1", (int)host->listeningPort(), nullptr, AF_INET,
                              HTTP_ENCRYPTION_ALWAYS, 1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(httpIsEncrypted(http));
  httpClose(http);

  host->stopIPPServer();
  host->startServiceThread();
  ASSERT_TRUE(test::waitUntil([&] { return stateLog().size() == 3; }, 30s));
  ASSERT_TRUE(test::waitUntil([&] { return host->listeningPort() != 0; }));
  EXPECT_EQ(test::readFile(certificate), first);
}

// A TLS key another user could have put or changed is never served (they could pose as this
// service on ipps): the service runs over plain IPP only and leaves the file alone.
TEST_F(HostTest, AKeyOthersMayWriteIsNeitherServedNorReplaced)
{
  const std::string key = configurationFile(TLS_KEY_FILE_NAME);
  test::writeFile(key, "-----BEGIN PRIVATE KEY-----\nplanted\n-----END PRIVATE KEY-----\n");
  chmod(key.c_str(), 0666);
  ASSERT_TRUE(startService());
  http_t *http = httpConnect2("127.0.0.1", (int)host->listeningPort(), nullptr, AF_INET,
                              HTTP_ENCRYPTION_ALWAYS, 1, 10000, nullptr);
  EXPECT_TRUE(http == nullptr || !httpIsEncrypted(http)) << "the service spoke TLS";
  if (http)
    httpClose(http);
  // Plain IPP answers (no printer is registered here).
  EXPECT_EQ(test::printerStatus(host->listeningPort(), "/"), IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_NE(test::readFile(key).find("planted"), std::string::npos);
  EXPECT_FALSE(fs::exists(configurationFile(TLS_CERTIFICATE_FILE_NAME)));
}

TEST_F(HostTest, APortInUseFailsTheStartAndTellsItStopped)
{
  int port = 0;
  int taken = test::listenLoopback(&port);
  ASSERT_GE(taken, 0);
  host->setPort(port);
  host->startServiceThread();
  ASSERT_TRUE(test::waitUntil([&] { return stateLog().size() == 2; }));
  EXPECT_EQ(stateLog(), (std::vector<int>{2, -1}));
  EXPECT_FALSE(host->isRunning());
  close(taken);
}

// ---- Dispatch --------------------------------------------------------------------------------

class DispatchTest : public HostTest
{
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    document = dir_ / "spool" / "minutes.pdf";
    test::writeFile(document, "%PDF-1.4\n%%EOF\n");
    // A desktop opener and an application that record what they are asked to open.
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    record = dir_ / "opened.txt";
    writeProgram(bin / "xdg-open",
                 "printf '%s' \"$1\" > '" + record.string() + "'\nexit ${OPENER_STATUS:-0}\n");
    writeProgram(dir_ / "my apps" / "viewer", "printf '%s' \"$1\" > '" + record.string() + "'\n");
    oldPath = getenv("PATH");
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    host->slots.printPdf = [this](void *, const std::string &title, const std::string &path,
                                  ipp_t *, const std::atomic<int> *, PrintReport *) {
      printed.push_back("pdf:" + title + ":" + path);
      return slotResult;
    };
    host->slots.printImage = [this](void *, const std::string &title, const std::string &, ipp_t *,
                                    const std::atomic<int> *, PrintReport *) {
      printed.push_back("image:" + title);
      return slotResult;
    };
  }
  void TearDown() override
  {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("OPENER_STATUS");
    HostTest::TearDown();
  }
  static void writeProgram(const fs::path &path, const std::string &body)
  {
    test::writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path document, record;
  std::string oldPath;
  std::vector<std::string> printed;
  int slotResult = 1;
};

TEST_F(DispatchTest, ResourcePathsChooseTheAction)
{
  fs::path target = dir_ / "saved" / "deep";
  struct Case
  {
    const char *rp;
    const char *format;
    int expected;
    const char *effect; // "saved", "opened", or a print slot call
    bool kept;          // the received document stays in the work folder
  };
  // Only a document that an opened program reads stays; a saved one is not kept twice and a
  // printed one is never shown again.
  const Case cases[] = {
      {"ipp/print/save-in-folder_deep", "application/pdf", 1, "saved", false},
      {"Printers/Save-In-Folder_deep", "application/pdf", 1, "saved", false},
      {"printers/open-on-pc", "application/pdf", 1, "opened", true},
      {"ipp/print/open-with-app_viewer", "application/pdf", 1, "opened", true},
      {"ipp/print/pc-printer_Laser", "application/pdf", 1, "pdf:Laser:", false},
      {"ipp/print/pc-printer_Laser", "APPLICATION/PDF", 1, "image:Laser", false},
      {"ipp/print/pc-printer_Laser", "image/jpeg", 1, "image:Laser", false},
  };
  const std::string bytes = test::readFile(document);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.rp) + " " + c.format);
    fs::remove_all(target);
    fs::remove(record);
    test::writeFile(document, bytes);
    printed.clear();
    std::string folder = std::string(c.rp).find("open-with-app") != std::string::npos
                             ? (dir_ / "my apps" / "viewer").string()
                             : target.string();
    PrinterSetting s = printerSetting("Laser", c.rp, folder);
    EXPECT_EQ(host->processJob(s, document.string(), c.format, nullptr), c.expected);
    std::string effect = c.effect;
    if (effect == "saved")
      EXPECT_EQ(test::readFile(target / "minutes.pdf"), bytes);
    else if (effect == "opened")
      EXPECT_TRUE(test::waitUntil([&] { return test::readFile(record) == document.string(); }));
    else
      EXPECT_EQ(printed, (std::vector<std::string>{
                             effect + (effect.back() == ':' ? document.string() : "")}));
    EXPECT_EQ(fs::exists(document), c.kept);
  }
}

TEST_F(DispatchTest, FailuresOfTheActionsFailTheJob)
{
  PrinterSetting laser = printerSetting("Laser", "ipp/print/pc-printer_Laser");
  const std::string bytes = test::readFile(document);
  slotResult = 0;
  EXPECT_EQ(host->processJob(laser, document.string(), "application/pdf", nullptr), 0);
  // A PC job that failed is not kept either: nothing shows it again.
  EXPECT_FALSE(fs::exists(document));
  test::writeFile(document, bytes);
  host->slots.printPdf = nullptr; // an empty slot prints nothing and succeeds
  EXPECT_EQ(host->processJob(laser, document.string(), "application/pdf", nullptr), 1);
  test::writeFile(document, bytes);

  setenv("OPENER_STATUS", "3", 1);
  EXPECT_EQ(host->processJob(printerSetting("Open on PC", "ipp/print/open-on-pc"),
                             document.string(), "application/pdf", nullptr),
            0);
  EXPECT_EQ(host->processJob(
                printerSetting("App", "ipp/print/open-with-app_x", (dir_ / "missing").string()),
                document.string(), "application/pdf", nullptr),
            0);
  // A folder that can't be made (a file stands in its path).
  test::writeFile(dir_ / "file", "x");
  EXPECT_EQ(host->processJob(printerSetting("Folder", "ipp/print/save-in-folder_x",
                                            (dir_ / "file" / "sub").string()),
                             document.string(), "application/pdf", nullptr),
            0);
  // A document that could not be saved stays where it is.
  EXPECT_EQ(test::readFile(document), bytes);
}

TEST(SaveInFolder, NeverOverwritesAndNeverFollowsAPlantedLink)
{
  fs::path dir = fs::temp_directory_path() / ("velmora-save-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::path document = dir / "spool" / "scan.v1.pdf";
  test::writeFile(document, "new");
  fs::path target = dir / "target";
  test::writeFile(target / "scan.v1.pdf", "older");
  test::writeFile(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", target / "scan.v1 2.pdf");
  PrinterSetting s =
      printerSetting("Folder", "ipp/print/save-in-folder_target", target.string() + "/");
  std::string saved;
  ASSERT_EQ(virtualSaveInFolder(s, document.string(), &saved), 1);
  EXPECT_EQ(saved, (target / "scan.v1 3.pdf").string());
  EXPECT_EQ(test::readFile(target / "scan.v1.pdf"), "older");
  EXPECT_EQ(test::readFile(dir / "victim"), "keep");
  EXPECT_EQ(test::readFile(saved), "new");
  EXPECT_TRUE(fs::exists(document));
  fs::remove_all(dir);
}

TEST(ChildProcessesTest, StartedProgramsAreReaped)
{
  ChildProcesses children;
  pid_t pid = children.spawn("true", {}, true);
  ASSERT_GT(pid, 0);
  children.adopt(pid);
  EXPECT_TRUE(test::waitUntil([&] { return children.pending() == 0; }));
  // Reaped: no zombie is left behind.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(children.spawn("/no/such/program", {}, false), -1);
  pid = children.spawn("sh", {"-c", "exit 4"}, true);
  EXPECT_EQ(children.waitFor(pid, 10s), std::optional<int>(4));
}

// ---- Received documents ----------------------------------------------------------------------

TEST_F(HostTest, DocumentsForTwoPrintersAreProcessedAtOnce)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(startService());
  ASSERT_TRUE(test::waitUntil([&] { return stateLog().size() == 1; }));
  PrinterSetting first =
      printerSetting("First", "ipp/print/save-in-folder_one", (dir_ / "one").string());
  PrinterSetting second =
      printerSetting("Second", "ipp/print/save-in-folder_two", (dir_ / "two").string());
  ASSERT_EQ(host->addToRegisterPrinter(&first), 1);
  ASSERT_EQ(host->addToRegisterPrinter(&second), 1);
  std::string bytes(3 << 20, 'x');
  bytes.replace(0, 9, "%PDF-1.4\n");
  fs::path source = dir_ / "source.pdf";
  test::writeFile(source, bytes);
  unsigned port = host->listeningPort();
  std::thread a([&] {
    EXPECT_EQ(
        test::printFile(port, "/ipp/print/save-in-folder_one", source, "application/pdf", "a"),
        IPP_STATUS_OK);
  });
  std::thread b([&] {
    EXPECT_EQ(
        test::printFile(port, "/ipp/print/save-in-folder_two", source, "application/pdf", "b"),
        IPP_STATUS_OK);
  });
  a.join();
  b.join();
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 2; }));
  for (const Finished &job : finishedJobs())
    EXPECT_EQ(job.ok, 1) << job.printer;
  EXPECT_EQ(test::readFile(dir_ / "one" / "a.pdf"), bytes);
  EXPECT_EQ(test::readFile(dir_ / "two" / "b.pdf"), bytes);
}

// PWG raster reaches a save-in-folder printer whose configured formats don't name it, as a
// PDF of its pages: count, size and pixels. With multiple-document-handling the pages keep
// their order.
TEST_F(HostTest, PwgRasterArrivesInTheFolderAsPdf)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(startService());
  PrinterSetting folder =
      printerSetting("Folder", "ipp/print/save-in-folder_pwg", (dir_ / "out").string());
  ASSERT_EQ(host->addToRegisterPrinter(&folder), 1);

  // Two letter pages at 100 dpi: red on the first, grey (sGray 128) on the second.
  testsupport::PwgPage red;
  red.colourSpace = 19;
  red.width = 850;
  red.height = 1100;
  red.xdpi = red.ydpi = 100;
  testsupport::Bytes pixels;
  for (int i = 0; i < 850 * 1100; ++i)
    pixels.insert(pixels.end(), {220, 30, 40});
  red.data = testsupport::encodeLiteral(pixels, 850, 1100, 3);
  testsupport::PwgPage grey = red;
  grey.colourSpace = 18;
  grey.bitsPerPixel = 8;
  grey.data = testsupport::encodeLiteral(testsupport::Bytes(850 * 1100, 128), 850, 1100, 1);
  const fs::path source = dir_ / "android.pwg";
  testsupport::writeFile(source, testsupport::pwgFile({red, grey}));

  EXPECT_EQ(test::printFile(host->listeningPort(), "/ipp/print/save-in-folder_pwg", source,
                            "image/pwg-raster", "android",
                            [](ipp_t *request) {
                              ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD,
                                           "multiple-document-handling", nullptr,
                                           "separate-documents-collated-copies");
                            }),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 1; }));
  EXPECT_EQ(finishedJobs()[0].ok, 1);
  const fs::path pdf = dir_ / "out" / "android.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  const struct
  {
    int page;
    int r, g, b;
  } expected[] = {{0, 220, 30, 40}, {1, 128, 128, 128}};
  for (const auto &e : expected)
  {
    SCOPED_TRACE(e.page);
    testsupport::RenderedPage r = testsupport::renderPdfPage(pdf, e.page, 36);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pageCount, 2);
    EXPECT_NEAR(r.boxWidth, 612, 1);
    EXPECT_NEAR(r.boxHeight, 792, 1);
    const unsigned char *mid = r.image.at(r.image.width / 2, r.image.height / 2);
    EXPECT_NEAR(mid[0], e.r, 4);
    EXPECT_NEAR(mid[1], e.g, 4);
    EXPECT_NEAR(mid[2], e.b, 4);
  }
}

TEST_F(HostTest, APrinterWithdrawnWhileItsJobIsPrintedKeepsTheJobValid)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  std::mutex gate;
  std::condition_variable opened;
  bool printing = false, release = false;
  host->slots.printPdf = [&](void *, const std::string &, const std::string &, ipp_t *attrs,
                             const std::atomic<int> *, PrintReport *) {
    EXPECT_NE(ippFindAttribute(attrs, "job-name", IPP_TAG_ZERO), nullptr);
    std::unique_lock<std::mutex> lock(gate);
    printing = true;
    opened.notify_all();
    opened.wait_for(lock, 20s, [&] { return release; });
    return 1;
  };
  ASSERT_TRUE(startService());
  PrinterSetting laser = printerSetting("Laser", "ipp/print/pc-printer_Laser");
  ASSERT_EQ(host->addToRegisterPrinter(&laser), 1);
  fs::path source = dir_ / "source.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  ASSERT_EQ(test::printFile(host->listeningPort(), "/ipp/print/pc-printer_Laser", source,
                            "application/pdf", "memo"),
            IPP_STATUS_OK);
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(opened.wait_for(lock, 20s, [&] { return printing; }));
  }
  host->unregisterPrinter(&laser);
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  opened.notify_all();
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 1; }));
  EXPECT_EQ(finishedJobs()[0].ok, 1);
  EXPECT_EQ(finishedJobs()[0].printer, "Laser");
  EXPECT_EQ(fs::path(finishedJobs()[0].file).filename(), "memo.pdf");

  // A job whose printer is gone by the time it is processed fails.
  PrinterSetting folder =
      printerSetting("Folder", "ipp/print/save-in-folder_f", (dir_ / "f").string());
  ASSERT_EQ(host->addToRegisterPrinter(&folder), 1);
  host->slots.jobWillReceive = [&](void *) { host->unregisterPrinter(&folder); };
  ASSERT_EQ(test::printFile(host->listeningPort(), "/ipp/print/save-in-folder_f", source,
                            "application/pdf", "late"),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 2; }));
  EXPECT_EQ(finishedJobs()[1].ok, 0);
}

// Two printers whose names differ only in ASCII case: each job reaches the printer it was
// sent to, and the host tells which file the save-in-folder printer wrote.
TEST_F(HostTest, AJobReachesThePrinterOfExactlyItsName)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  std::vector<std::string> saved;
  host->slots.jobFinished = [&](const HostJob &job, void *, int ok) {
    std::lock_guard<std::mutex> lock(m);
    finished.push_back({job.printerName, job.filename, ok});
    saved.push_back(job.savedPath);
  };
  ASSERT_TRUE(startService());
  PrinterSetting upper =
      printerSetting("Scans", "ipp/print/save-in-folder_upper", (dir_ / "upper").string());
  PrinterSetting lower =
      printerSetting("scans", "ipp/print/save-in-folder_lower", (dir_ / "lower").string());
  ASSERT_EQ(host->addToRegisterPrinter(&upper), 1);
  ASSERT_EQ(host->addToRegisterPrinter(&lower), 1);
  EXPECT_EQ(host->findPrinter("scans")->settings_rp, "ipp/print/save-in-folder_lower");
  EXPECT_EQ(host->findPrinter("Scans")->settings_rp, "ipp/print/save-in-folder_upper");
  EXPECT_EQ(host->findPrinter("SCANS")->settings_rp, "ipp/print/save-in-folder_upper");

  fs::path source = dir_ / "source.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  test::writeFile(dir_ / "lower" / "page.pdf", "older");
  ASSERT_EQ(test::printFile(host->listeningPort(), "/ipp/print/save-in-folder_lower", source,
                            "application/pdf", "page"),
            IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 1; }));
  EXPECT_EQ(finishedJobs()[0].ok, 1);
  EXPECT_FALSE(fs::exists(dir_ / "upper"));
  EXPECT_EQ(test::readFile(dir_ / "lower" / "page 2.pdf"), test::readFile(source));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(saved, std::vector<std::string>{(dir_ / "lower" / "page 2.pdf").string()});
}

// Open with App takes applications as the desktop lists them: a desktop entry is started
// through its Exec line with the document (no shell), a program with the document as its
// argument; anything else is refused.
TEST_F(DispatchTest, OpenWithAppStartsDesktopEntriesThroughTheirExecLine)
{
  fs::path apps = dir_ / "applications";
  fs::path args = dir_ / "args.txt";
  // Records each argument on a line of its own.
  writeProgram(dir_ / "bin" / "recorder",
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() + "'\n");
  struct Case
  {
    const char *entry;    // the desktop entry's text; nullptr: the file is no entry
    const char *expected; // the recorded arguments, one a line; nullptr: refused
  };
  const std::string doc = document.string();
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Rec\nExec=recorder --open %f\n", "--open\n@\n"},
      {"[Desktop Entry]\nType=Application\nName=Rec\nExec=recorder %U --new-window\n",
       "@\n--new-window\n"},
      {"[Desktop Entry]\nType=Application\nName=My Rec\nIcon=rec\nExec=recorder %i --title=%c %k\n",
       "--icon\nrec\n--title=My Rec\n"
       "%k\n@\n"},
      {"[Desktop Entry]\nType=Application\nExec=recorder \"a b\" \"say \\\\\"hi\\\\\"\" 100%%\n",
       "a b\nsay \"hi\"\n100%\n@\n"},
      {"# comment\n[Desktop Action x]\nExec=other\n[Desktop "
       "Entry]\nType=Application\nExec=recorder\n",
       "@\n"},
      // A quoted field code is text, never the document's name in another program's command.
      {"[Desktop Entry]\nType=Application\nExec=recorder \"%f\"\n", "%f\n@\n"},
      {"[Desktop Entry]\nType=Link\nURL=https://example.org\n", nullptr},
      {"[Desktop Entry]\nType=Application\nHidden=true\nExec=recorder %f\n", nullptr},
      {"[Desktop Entry]\nType=Application\nExec=\"recorder %f\n", nullptr},
      {"[Desktop Entry]\nType=Application\nExec=no-such-program %f\n", nullptr},
      {"[Desktop Entry]\nType=Application\n", nullptr},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.entry);
    fs::path entry = apps / ("app" + std::to_string(++n) + ".desktop");
    test::writeFile(entry, c.entry);
    fs::remove(args);
    std::string why;
    std::optional<std::vector<std::string>> command = openWithAppCommand(entry.string(), doc, &why);
    EXPECT_EQ(command.has_value(), c.expected != nullptr) << why;
    int result =
        host->processJob(printerSetting("App", "ipp/print/open-with-app_x", entry.string()), doc,
                         "application/pdf", nullptr);
    EXPECT_EQ(result, c.expected ? 1 : 0);
    if (!c.expected)
      continue;
    std::string expected = c.expected;
    for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
      expected.replace(at, 1, doc);
    std::size_t k = expected.find("%k");
    if (k != std::string::npos)
      expected.replace(k, 2, entry.string());
    EXPECT_TRUE(test::waitUntil([&] { return test::readFile(args) == expected; }))
        << test::readFile(args);
  }
  // Files that are neither programs nor desktop entries.
  test::writeFile(dir_ / "script.sh", "#!/bin/sh\n");
  for (const fs::path &path : {dir_ / "script.sh", dir_ / "missing", apps})
  {
    std::string why;
    EXPECT_FALSE(openWithAppCommand(path.string(), doc, &why)) << path;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(openWithAppCommand(dir_ / "bin" / "recorder", doc),
            (std::vector<std::string>{(dir_ / "bin" / "recorder").string(), doc}));
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// ---- Job states, limits and stopping -------------------------------------------------------

// A print slot that holds each job until the test lets it go (or, when it honours the abort
// flag, until the host raises it), then answers `result`.
struct HeldPrinting
{
  std::mutex m;
  int entered = 0;
  bool released = false;
  bool honourAbort = true;
  int result = 1;
  std::vector<int> aborts; // the abort flag's value as each job left the slot

  int print(const std::atomic<int> *abort)
  {
    std::unique_lock<std::mutex> lock(m);
    entered++;
    // The abort flag is raised without a notification: looked at every few milliseconds.
    for (int i = 0; i < 3000 && !released && !(honourAbort && abort && abort->load() != 0); i++)
    {
      lock.unlock();
      std::this_thread::sleep_for(10ms);
      lock.lock();
    }
    aborts.push_back(abort ? abort->load() : -1);
    return result;
  }
  int enteredCount()
  {
    std::lock_guard<std::mutex> lock(m);
    return entered;
  }
  std::vector<int> seen()
  {
    std::lock_guard<std::mutex> lock(m);
    return aborts;
  }
  void release()
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
};

class JobStateTest : public HostTest
{
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    host->slots.printPdf = [this](void *, const std::string &, const std::string &, ipp_t *,
                                  const std::atomic<int> *abort,
                                  PrintReport *) { return held.print(abort); };
    source = dir_ / "source.pdf";
    test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  }
  bool start()
  {
    if (!startService())
      return false;
    PrinterSetting laser = printerSetting("Laser", "ipp/print/pc-printer_Laser");
    return host->addToRegisterPrinter(&laser) == 1;
  }
  // Print-Job of the source PDF; the response.
  ipp_t *print(const std::string &resource, const std::string &name)
  {
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    return test::ippCall(host->listeningPort(), resource, request, source.string());
  }
  int state(int id) { return test::jobState(host->listeningPort(), kLaser, id); }

  static constexpr const char *kLaser = "/ipp/print/pc-printer_Laser";
  HeldPrinting held;
  fs::path source;
};

TEST_F(JobStateTest, AJobStaysProcessingWhileItPrintsAndEndsByTheOutcome)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(start());
  struct Case
  {
    const char *name;
    int slotResult;
    bool cancel;  // Cancel-Job while the document is printed
    int endState; // IPP job-state at the end
    int ok;       // what the history hears
  };
  const Case cases[] = {
      {"printed", 1, false, IPP_JSTATE_COMPLETED, 1},
      {"failed", 0, false, IPP_JSTATE_ABORTED, 0},
      {"canceled", 1, true, IPP_JSTATE_CANCELED, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(held.m);
      held.entered = 0;
      held.released = false;
      held.result = c.slotResult;
    }
    std::size_t before = finishedJobs().size();
    ipp_t *response = print(kLaser, c.name);
    ASSERT_EQ(cupsLastError(), IPP_STATUS_OK);
    int id = test::ippInteger(response, "job-id");
    // Answered once handed over: the job is being processed, not completed.
    EXPECT_EQ(test::ippInteger(response, "job-state"), IPP_JSTATE_PROCESSING);
    ipp_attribute_t *reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
    EXPECT_STREQ(reasons ? ippGetString(reasons, 0, nullptr) : "", "job-printing");
    ippDelete(response);
    ASSERT_TRUE(test::waitUntil([&] { return held.enteredCount() == 1; }));
    EXPECT_EQ(state(id), IPP_JSTATE_PROCESSING);
    if (c.cancel)
    {
      ipp_t *request = ippNewRequest(IPP_OP_CANCEL_JOB);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
      ippDelete(test::ippCall(host->listeningPort(), kLaser, request));
      EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << cupsLastErrorString();
    }
    else
      held.release();
    ASSERT_TRUE(test::waitUntil([&] { return state(id) == c.endState; })) << state(id);
    ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == before + 1; }));
    EXPECT_EQ(finishedJobs().back().ok, c.ok);
    if (c.cancel)
      EXPECT_EQ(held.seen().back(), kJobCanceled);
  }
}

// A document the host fails at once was still received: Print-Job is answered successful
// whether its job has ended by then or not, and the job tells the outcome.
TEST_F(JobStateTest, AJobThatFailsAtOnceIsStillAnsweredAsReceived)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  held.released = true;
  held.result = 0;
  ASSERT_TRUE(start());
  for (int i = 0; i < 5; i++)
  {
    ipp_t *response = print(kLaser, "quick " + std::to_string(i));
    EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << cupsLastErrorString();
    int id = test::ippInteger(response, "job-id");
    ippDelete(response);
    EXPECT_TRUE(test::waitUntil([&] { return state(id) == IPP_JSTATE_ABORTED; })) << id;
  }
}

TEST_F(JobStateTest, OnePrintersJobsLeaveJobThreadsForTheOthers)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(start());
  PrinterSetting folder =
      printerSetting("Folder", "ipp/print/save-in-folder_f", (dir_ / "saved").string());
  ASSERT_EQ(host->addToRegisterPrinter(&folder), 1);
  std::vector<int> ids;
  for (int i = 0; i < PRINTER_JOBS_IN_PROCESS_MAX; i++)
  {
    ipp_t *response = print(kLaser, "held " + std::to_string(i));
    EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << i;
    ids.push_back(test::ippInteger(response, "job-id"));
    ippDelete(response);
  }
  ASSERT_TRUE(test::waitUntil([&] { return held.enteredCount() == PRINTER_JOBS_IN_PROCESS_MAX; }));
  // The printer's share is taken: one more is refused at once with the standard status.
  ippDelete(print(kLaser, "one too many"));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_ERROR_BUSY);
  // Another printer is served meanwhile.
  ippDelete(print("/ipp/print/save-in-folder_f", "other"));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_OK);
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 1; }));
  EXPECT_EQ(finishedJobs()[0].ok, 1);
  EXPECT_TRUE(fs::exists(dir_ / "saved" / "other.pdf"));

  held.release();
  for (int id : ids)
    EXPECT_TRUE(test::waitUntil([&] { return state(id) == IPP_JSTATE_COMPLETED; })) << id;
  ippDelete(print(kLaser, "again"));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_OK);
}

TEST_F(JobStateTest, AJobPastItsTimeLimitIsStoppedAndAborted)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  host->setJobTimeLimit(300ms);
  ASSERT_TRUE(start());
  ipp_t *response = print(kLaser, "endless");
  int id = test::ippInteger(response, "job-id");
  ippDelete(response);
  ASSERT_TRUE(test::waitUntil([&] { return state(id) == IPP_JSTATE_ABORTED; }));
  EXPECT_EQ(held.seen(), std::vector<int>{kJobTimedOut});
  ASSERT_TRUE(test::waitUntil([&] { return finishedJobs().size() == 1; }));
  EXPECT_EQ(finishedJobs()[0].ok, 0);
}

TEST_F(JobStateTest, StoppingTheHostStopsRunningJobsAndWaitsOnce)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(start());
  ippDelete(print(kLaser, "long"));
  ASSERT_TRUE(test::waitUntil([&] { return held.enteredCount() == 1; }));
  EXPECT_TRUE(host->shutdown());
  EXPECT_EQ(held.seen(), std::vector<int>{kJobStopping});
  ASSERT_EQ(finishedJobs().size(), 1u);
  EXPECT_EQ(finishedJobs()[0].ok, 0);
  EXPECT_EQ(host->runningJobs(), 0);
}

TEST_F(JobStateTest, AJobThatDoesNotStopIsLeftRunningAndCallsNoSlot)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  held.honourAbort = false;
  ASSERT_TRUE(start());
  ippDelete(print(kLaser, "stuck"));
  ASSERT_TRUE(test::waitUntil([&] { return held.enteredCount() == 1; }));
  // One bounded wait, then the stop goes on without it.
  EXPECT_FALSE(host->shutdown());
  EXPECT_FALSE(host->shutdown()); // and it does not wait again
  EXPECT_EQ(host->runningJobs(), 1);
  held.release();
  ASSERT_TRUE(test::waitUntil([&] { return host->runningJobs() == 0; }));
  // Its owner may be gone by now: the job thread told it nothing.
  EXPECT_TRUE(finishedJobs().empty());
}

// A job that no program could take ends aborted, and its sender reads why.
TEST_F(HostTest, AJobNothingCouldTakeEndsAbortedSayingWhy)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  ASSERT_TRUE(startService());
  test::writeFile(dir_ / "file", "x");
  // An app that starts and then fails at once.
  fs::path failing = dir_ / "failing";
  test::writeFile(failing, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  const struct
  {
    PrinterSetting printer;
    std::string says;
    bool desktop;
  } cases[] = {
      {printerSetting("Folder", "ipp/print/save-in-folder_f", (dir_ / "file" / "sub").string()),
       "can't be created", true},
      {printerSetting("App", "ipp/print/open-with-app_a", (dir_ / "missing").string()),
       "The printer's program can't be run", true},
      {printerSetting("Failing", "ipp/print/open-with-app_f", failing.string()),
       "The app " + failing.string() + " ended with status 3", true},
      // Without a desktop session nothing is opened, and the sender learns why.
      {printerSetting("Open", "ipp/print/open-on-pc", ""), kNoDesktopText, false},
  };
  fs::path source = dir_ / "doc.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.printer.settings_printerName);
    if (!c.desktop)
    {
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("DISPLAY");
    }
    ASSERT_EQ(host->addToRegisterPrinter(&c.printer), 1);
    const std::string rp = "/" + c.printer.settings_rp;
    int id = test::printJob(host->listeningPort(), rp, source.string(), "doc");
    ASSERT_GT(id, 0);
    test::JobView view;
    EXPECT_TRUE(test::waitUntil([&] {
      view = test::jobView(host->listeningPort(), rp, id);
      return view.state == IPP_JSTATE_ABORTED;
    })) << view.state;
    EXPECT_NE(view.message.find(c.says), std::string::npos) << view.message;
  }
}

// An app still running when the job stops waiting for it (a viewer left open) has shown the
// document: its job completes.
TEST_F(HostTest, AnAppStillOpenAfterItsWaitCompletesTheJob)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  fs::path app = dir_ / "viewer";
  // Stays open past the wait, and ends by itself a little later.
  test::writeFile(app, "#!/bin/sh\nsleep " + std::to_string(kAppWait.count() + 3) + "\n");
  fs::permissions(app, fs::perms::owner_all);
  ASSERT_TRUE(startService());
  PrinterSetting viewer = printerSetting("Viewer", "ipp/print/open-with-app_v", app.string());
  ASSERT_EQ(host->addToRegisterPrinter(&viewer), 1);
  fs::path source = dir_ / "doc.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  int id =
      test::printJob(host->listeningPort(), "/ipp/print/open-with-app_v", source.string(), "doc");
  ASSERT_GT(id, 0);
  test::JobView view;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        view = test::jobView(host->listeningPort(), "/ipp/print/open-with-app_v", id);
        return view.state >= IPP_JSTATE_CANCELED;
      },
      kAppWait + 20s));
  EXPECT_EQ(view.state, IPP_JSTATE_COMPLETED) << view.message;
}

// A burst of jobs to an open-with-app printer starts a few programs at once; the others wait
// for their turn and start as those end.
TEST_F(HostTest, AnAppPrinterRunsAFewProgramsAtOnce)
{
  if (!needDaemon())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  fs::path started = dir_ / "started.txt", release = dir_ / "release";
  fs::path app = dir_ / "viewer";
  test::writeFile(app, "#!/bin/sh\necho \"$1\" >> '" + started.string() +
                           "'\ni=0\n"
                           "while [ ! -e '" +
                           release.string() +
                           "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
  fs::permissions(app, fs::perms::owner_all);
  auto startedCount = [&] {
    std::string text = test::readFile(started);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(startService());
  // The programs stay open: their jobs end at once, so the whole burst is taken and waits for
  // turns (jobs waiting on their apps would count against the printer's jobs in process).
  host->setAppWait(std::chrono::milliseconds(0));
  PrinterSetting viewer = printerSetting("Viewer", "ipp/print/open-with-app_v", app.string());
  ASSERT_EQ(host->addToRegisterPrinter(&viewer), 1);
  fs::path source = dir_ / "photo.pdf";
  test::writeFile(source, "%PDF-1.4\n%%EOF\n");
  const int jobs = int(kMaxAppsPerPrinter) + 2;
  std::vector<int> ids;
  for (int i = 0; i < jobs; i++)
  {
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 ("p" + std::to_string(i)).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ipp_t *response = test::ippCall(host->listeningPort(), "/ipp/print/open-with-app_v", request,
                                    source.string());
    EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << i;
    ids.push_back(test::ippInteger(response, "job-id"));
    ippDelete(response);
  }
  ASSERT_TRUE(test::waitUntil([&] { return startedCount() == long(kMaxAppsPerPrinter); }));
  // The others wait, their jobs still processing.
  EXPECT_FALSE(test::waitUntil([&] { return startedCount() > long(kMaxAppsPerPrinter); }, 1s));
  EXPECT_EQ(test::jobState(host->listeningPort(), "/ipp/print/open-with-app_v", ids.back()),
            IPP_JSTATE_PROCESSING);
  test::writeFile(release, "");
  ASSERT_TRUE(test::waitUntil([&] { return startedCount() == jobs; }));
  for (int id : ids)
    EXPECT_TRUE(test::waitUntil([&] {
      return test::jobState(host->listeningPort(), "/ipp/print/open-with-app_v", id) ==
             IPP_JSTATE_COMPLETED;
    })) << id;
}

} // namespace
// A printer's list of interfaces: names kept in order, once each, blanks ignored; an empty
// name or one without an interface refused with the reason.
TEST(InterfaceList, NamesTheInterfacesOrSaysWhichIsMissing)
{
  InterfaceLookup lookup = [](const std::string &name) -> unsigned {
    if (name == "lo")
      return 1;
    if (name == "eth0")
      return 2;
    if (name == "wlan0")
      return 3;
    return 0;
  };
  const struct
  {
    const char *text;
    bool ok;
    const char *names;              // when ok
    std::vector<std::uint32_t> ids; // when ok
    const char *error;              // a part of the reason, when refused
  } cases[] = {
      {"eth0", true, "eth0", {2}, ""},
      {"wlan0,eth0", true, "wlan0,eth0", {3, 2}, ""},
      {" eth0 , wlan0 ,lo", true, "eth0,wlan0,lo", {2, 3, 1}, ""},
      {"eth0,eth0,lo", true, "eth0,lo", {2, 1}, ""},
      {"eth0,tun9", false, "", {}, "No network interface named \"tun9\""},
      {"", false, "", {}, "An interface name is missing"},
      {"eth0,", false, "", {}, "An interface name is missing"},
      {"eth0,,lo", false, "", {}, "An interface name is missing"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    std::string names = "before", error;
    std::vector<std::uint32_t> ids;
    EXPECT_EQ(parseInterfaceList(c.text, &names, &error, &ids, lookup), c.ok);
    if (c.ok)
    {
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(ids, c.ids);
    }
    else
    {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(names, "before"); // left as it was
    }
  }
}

} // namespace velmora
