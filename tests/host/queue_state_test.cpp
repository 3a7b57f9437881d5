// The state of shared CUPS queues on Velmora's printers: CUPS's answers turned into the
// service's printer status (a table), and, with a private scheduler (CUPS_SERVER, set by
// queue_state_test.sh with a queue named velmora_q), cupsdisable / cupsreject / cupsenable /
// cupsaccept and a state reason set on the queue reaching Get-Printer-Attributes within 10 s;
// and jobs printed on the queue followed there until CUPS ends them.
#include "host/ipp_host.h"
#include "host/printer_registry.h"
#include "host/queue_state_watcher.h"
#include "printing/print_job.h"

#include "tests/host/host_test_support.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/documents.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_home.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {
namespace {

// One queue's group as CUPS-Get-Printers answers it.
struct QueueGroup
{
  // The defaults describe an idle queue that accepts jobs and reports only "none".
  int state = IPP_PSTATE_IDLE;
  bool accepting = true;
  std::vector<const char *> reasons = {"none"};
  // The four marker vectors run in parallel: entry i of each describes one marker.
  std::vector<const char *> markerNames, markerTypes, markerColours;
  std::vector<int> markerLevels;

  // Builds a printer group named "q" from the fields above; the caller owns the result and must
  // ippDelete it. Marker attributes are added only when there are marker names, and each vector's
  // own size is used as its count.
  ipp_t *build() const
  {
    ipp_t *g = ippNew();
    ippAddString(g, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "q");
    ippAddInteger(g, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", state);
    ippAddBoolean(g, IPP_TAG_PRINTER, "printer-is-accepting-jobs", accepting);
    ippAddStrings(g, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", int(reasons.size()),
                  nullptr, reasons.data());
    if (!markerNames.empty())
    {
      ippAddStrings(g, IPP_TAG_PRINTER, IPP_TAG_NAME, "marker-names", int(markerNames.size()),
                    nullptr, markerNames.data());
      ippAddStrings(g, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "marker-types", int(markerTypes.size()),
                    nullptr, markerTypes.data());
      ippAddStrings(g, IPP_TAG_PRINTER, IPP_TAG_NAME, "marker-colors", int(markerColours.size()),
                    nullptr, markerColours.data());
      ippAddIntegers(g, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "marker-levels", int(markerLevels.size()),
                     markerLevels.data());
    }
    return g;
  }
};

TEST(QueueStatus, FromTheSchedulersAnswer)
{
  QueueGroup paused;
  paused.state = IPP_PSTATE_STOPPED;
  paused.reasons = {"paused", "offline-report"};
  QueueGroup rejecting;
  rejecting.accepting = false;
  QueueGroup inked;
  inked.markerNames = {"Black Toner", "Waste Toner", "Cyan Ink"};
  inked.markerTypes = {"toner", "waste-toner", "ink"};
  inked.markerColours = {"#000000", "#333333", "#00ffff"};
  // The levels cover a normal value, an unknown one and one above 100.
  inked.markerLevels = {83, -1, 140};
  const struct
  {
    const char *name;
    QueueGroup group;
    bool stopped, accepting;
    std::vector<std::string> reasons, supplies, descriptions;
  } cases[] = {
      {"idle", QueueGroup{}, false, true, {}, {}, {}},
      {"paused", paused, true, true, {"paused", "offline-report"}, {}, {}},
      {"rejecting", rejecting, false, false, {}, {}, {}},
      {"markers as supplies",
       inked,
       false,
       true,
       {},
       {"index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;level=83;"
        "colorantname=black;",
        "index=2;class=receptacleThatIsFilled;type=wasteToner;unit=percent;maxcapacity=100;level=-"
        "2;"
        "colorantname=unknown;",
        "index=3;class=supplyThatIsConsumed;type=ink;unit=percent;maxcapacity=100;level=100;"
        "colorantname=cyan;"},
       {"Black Toner", "Waste Toner", "Cyan Ink"}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ipp_t *group = c.group.build();
    // From the table: "none" alone gives no reasons; a stopped state sets stopped; level -1
    // becomes -2 and 140 is capped at 100; "waste-toner" becomes type wasteToner of class
    // receptacleThatIsFilled; #000000 and #00ffff name black and cyan while #333333 gives unknown;
    // indexes count from 1, and the descriptions are the marker names.
    const printer_status s = queueStatusFromAttributes(group);
    ippDelete(group);
    EXPECT_EQ(s.stopped, c.stopped);
    EXPECT_EQ(s.accepting, c.accepting);
    EXPECT_EQ(s.reasons, c.reasons);
    EXPECT_EQ(s.supplies, c.supplies);
    EXPECT_EQ(s.supply_descriptions, c.descriptions);
  }
}

// The state a client sees of one printer.
struct Seen
{
  // 0 is not a valid IPP printer state, so a failed request is never taken for idle or stopped.
  int state = 0;
  bool accepting = false;
  std::vector<std::string> reasons;
};

// Sends Get-Printer-Attributes for three attributes to the Velmora service at port and resource,
// unencrypted, with a 5000 ms connect timeout. The defaults are returned if the connection fails,
// and any attribute missing from the answer keeps its default, so the polling callers simply try
// again.
Seen getPrinterState(unsigned port, const std::string &resource)
{
  Seen seen;
  http_t *http = httpConnect2("127.0.0.1", int(port), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http)
    return seen;
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char *const wanted[] = {"printer-state", "printer-is-accepting-jobs",
                                       "printer-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                wanted);
  // cupsDoRequest frees the request; the connection can close right after, because the answer is
  // already in memory.
  ipp_t *response = cupsDoRequest(http, request, resource.c_str());
  httpClose(http);
  ipp_attribute_t *a;
  if ((a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)))
    seen.state = ippGetInteger(a, 0);
  if ((a = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)))
    seen.accepting = ippGetBoolean(a, 0);
  if ((a = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)))
    for (int i = 0; i < ippGetCount(a); ++i)
      seen.reasons.emplace_back(ippGetString(a, i, nullptr));
  ippDelete(response);
  return seen;
}

bool has(const std::vector<std::string> &list, const std::string &value)
{
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Runs one of CUPS's commands against the private scheduler; its exit status.
int cupsCommand(const std::vector<std::string> &argv)
{
  return testsupport::runProgram(argv, {}, "", "", "", 30);
}

// Sets the queue's printer-state-reasons on the scheduler (as a backend reporting media-empty
// would).
ipp_status_t setQueueReasons(const std::string &queue, const std::vector<const char *> &reasons)
{
  // Talks to the private scheduler named by cupsServer() on its IPP port, not to Velmora, and
  // sends CUPS-Add-Modify-Printer to /admin/ with the reasons as printer attributes.
  http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                              5000, nullptr);
  if (!http)
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  ipp_t *request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  char uri[1024];
  // HTTP_URI_CODING_ALL escapes the queue name inside the path.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddStrings(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons",
                int(reasons.size()), nullptr, reasons.data());
  // The answer is deleted unread; cupsLastError below gives the status.
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  httpClose(http);
  return cupsLastError();
}

class SharedQueueState : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    // Without VELMORA_TEST_QUEUE or an answering DNS-SD daemon, the tests skip rather than fail.
    if (!std::getenv("VELMORA_TEST_QUEUE"))
      GTEST_SKIP() << "needs a private scheduler with a queue (queue_state_test.sh)";
    if (!test::dnssdDaemonAnswers())
      GTEST_SKIP() << test::kNoDnssdDaemon;
    queue = std::getenv("VELMORA_TEST_QUEUE");
    host = std::make_unique<QVIPPServer>(nullptr);
    // A printer renamed in Velmora keeps its queue: the owner tells which.
    host->slots.queueName = [this](const std::string &printer) -> std::optional<std::string> {
      // Every other printer name maps to a queue of the same name.
      return printer == "Front desk" ? queue : printer;
    };
    host->setWorkDirectory((dir_ / "spool").string());
    host->setPrintFormats("application/pdf,image/jpeg");
    // A free port keeps runs from colliding; the service is ready only once it runs and reports a
    // listening port, hence the wait.
    host->setPort(int(test::freePort()));
    host->startServiceThread();
    ASSERT_TRUE(
        test::waitUntil([this] { return host->isRunning() && host->listeningPort() != 0; }));
  }
  void TearDown() override
  {
    // The service stops before the temporary home holding its spool directory is removed.
    host.reset();
    TempHomeTest::TearDown();
  }

  // Waits up to 10 s for the printer to show what done accepts.
  bool shows(const std::string &resource, const std::function<bool(const Seen &)> &done,
             Seen *last = nullptr)
  {
    Seen seen;
    const bool ok = test::waitUntil(
        [&] {
          seen = getPrinterState(host->listeningPort(), resource);
          return done(seen);
        },
        10s);
    // The last answer is handed back even on a timeout, so a failing check can print what was
    // seen.
    if (last)
      *last = seen;
    return ok;
  }

  std::string queue;
  std::unique_ptr<QVIPPServer> host;
};

TEST_F(SharedQueueState, PausedRejectingAndReasonsReachTheClient)
{
  // Three printers: one named as the queue, one renamed and mapped to the queue by the slot, and a
  // Save in Folder printer with no queue.
  PrinterSetting shared = test::printerSetting(queue, "ipp/print/" + queue);
  PrinterSetting renamed = test::printerSetting("Front desk", "ipp/print/pc-printer_front");
  PrinterSetting folder =
      test::printerSetting("Folder", "ipp/print/save-in-folder_q", (dir_ / "out").string());
  ASSERT_EQ(host->addToRegisterPrinter(&shared), 1);
  ASSERT_EQ(host->addToRegisterPrinter(&renamed), 1);
  ASSERT_EQ(host->addToRegisterPrinter(&folder), 1);
  const std::string rp = "/ipp/print/" + queue;
  const auto idleAccepting = [](const Seen &s) {
    return s.state == IPP_PSTATE_IDLE && s.accepting;
  };
  Seen seen;
  // The queue must be idle and accepting first, so the changes that follow are known to come from
  // the commands below.
  ASSERT_TRUE(shows(rp, idleAccepting, &seen)) << seen.state;

  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsdisable", queue}), 0);
  // cupsdisable stops the queue but leaves it accepting jobs.
  EXPECT_TRUE(shows(
      rp, [](const Seen &s) { return s.state == IPP_PSTATE_STOPPED && s.accepting; }, &seen))
      << seen.state;
  EXPECT_TRUE(has(seen.reasons, "paused"));
  EXPECT_TRUE(shows("/ipp/print/pc-printer_front", [](const Seen &s) {
    return s.state == IPP_PSTATE_STOPPED;
  })) << "the renamed printer shows its queue's state";

  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsreject", queue}), 0);
  // Only accepting is checked here; cupsreject does not touch the stopped state.
  EXPECT_TRUE(shows(rp, [](const Seen &s) { return !s.accepting; }));
  // A new job is refused while the queue rejects jobs.
  const fs::path pdf = dir_ / "doc.pdf";
  testsupport::writeText(pdf, "%PDF-1.4\n%%EOF\n");
  // The refusal is Velmora's own reply to the print request.
  EXPECT_EQ(test::printFile(host->listeningPort(), rp, pdf, "application/pdf", "refused"),
            IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS);

  ASSERT_EQ(setQueueReasons(queue, {"media-empty-error", "toner-low-report"}), IPP_STATUS_OK);
  EXPECT_TRUE(shows(
      rp,
      [](const Seen &s) {
        return has(s.reasons, "media-empty-error") && has(s.reasons, "toner-low-report");
      },
      &seen));

  // Reasons are reset to "none" before enabling and accepting, so the final check can require
  // exactly {"none"}.
  ASSERT_EQ(setQueueReasons(queue, {"none"}), IPP_STATUS_OK);
  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsenable", queue}), 0);
  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsaccept", queue}), 0);
  EXPECT_TRUE(shows(
      rp,
      [&](const Seen &s) {
        return idleAccepting(s) && s.reasons == std::vector<std::string>{"none"};
      },
      &seen))
      << seen.state << " " << seen.accepting;

  // The virtual printer never had a queue's state.
  seen = getPrinterState(host->listeningPort(), "/ipp/print/save-in-folder_q");
  EXPECT_TRUE(idleAccepting(seen));
  EXPECT_EQ(seen.reasons, std::vector<std::string>{"none"});
}

// A one-page PDF that the printing path draws.
std::string onePagePdf()
{
  // A catalog, a page tree and one page of 612 by 792 points.
  const char *objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (int i = 0; i < 3; i++)
  {
    // Each object's byte offset is taken before it is appended; the header "%PDF-1.4\n" is 9
    // bytes, so object 1 starts at offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // Four entries: the free object 0, then objects 1 to 3.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t off : offsets)
  {
    char line[24];
    // Each entry is exactly 20 bytes (a 10-digit offset, generation 00000, "n", a space and a
    // newline), and line has room for it and the terminator.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // startxref gives the byte offset where "xref" begins.
  return pdf + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
}

// A job printed on a paused queue stays processing for its sender, saying that it waits for
// the queue, until the queue is resumed and CUPS completes it; a job canceled in CUPS ends
// canceled, and Cancel-Job sent to Velmora cancels the CUPS job.
TEST_F(SharedQueueState, JobsEndAsTheQueueEndsThem)
{
  PrinterSetting shared = test::printerSetting(queue, "ipp/print/" + queue);
  ASSERT_EQ(host->addToRegisterPrinter(&shared), 1);
  std::vector<std::pair<int, std::string>> finished;
  std::mutex finishedLock;
  // Called as each job ends; the lock guards finished, because the test reads it at the end.
  host->slots.jobFinished = [&](const HostJob &job, void *, int ok) {
    std::lock_guard<std::mutex> lock(finishedLock);
    finished.emplace_back(ok, job.message);
  };
  // Prints through PrintPdfJob with every job sent to the test queue, following the service's
  // abort flag. The CUPS queue and job id it reports let the service follow the job there.
  host->slots.printPdf = [this](void *, const std::string &title, const std::string &path,
                                ipp_t *attrs, const std::atomic<int> *abort, PrintReport *report) {
    PrintJobControl control;
    control.follow(abort);
    bool ok =
        PrintPdfJob([this](const std::string &) { return queue; }, title, path, attrs, &control);
    report->queue = control.queuedOn();
    report->queueJobId = control.queuedJob();
    report->failure = control.failure();
    return ok ? 1 : 0;
  };
  const fs::path pdf = dir_ / "page.pdf";
  testsupport::writeText(pdf, onePagePdf());
  const std::string rp = "/ipp/print/" + queue;
  const unsigned port = host->listeningPort();
  // Polls the job as a client sees it for up to 20 s, records a failure if done never accepts it,
  // and returns the last view either way.
  const auto view = [&](int id, const std::function<bool(const test::JobView &)> &done) {
    test::JobView seen;
    bool ok = test::waitUntil(
        [&] {
          seen = test::jobView(port, rp, id);
          return done(seen);
        },
        20s);
    EXPECT_TRUE(ok) << "state " << seen.state << ", message " << seen.message;
    return seen;
  };

  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsdisable", queue}), 0);
  // The queue is paused before the job is sent, so CUPS holds the job.
  int id = test::printJob(port, rp, pdf.string(), "waits");
  ASSERT_GT(id, 0);
  test::JobView waiting = view(id, [](const test::JobView &v) {
    return v.state == IPP_JSTATE_PROCESSING && v.message == "Waiting: the queue is paused";
  });
  EXPECT_TRUE(has(waiting.reasons, "printer-stopped"));
  // It stays so: nothing guesses an end from time.
  EXPECT_FALSE(test::waitUntil(
      [&] { return test::jobView(port, rp, id).state != IPP_JSTATE_PROCESSING; }, 3s));
  std::vector<ProcessingJob> processing = host->processingJobs();
  ASSERT_EQ(processing.size(), 1u);
  EXPECT_EQ(processing[0].message, "Waiting: the queue is paused");
  EXPECT_EQ(host->runningJobs(), 0) << "a followed job holds no job thread";

  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsenable", queue}), 0);
  // Resuming the queue lets CUPS finish the job, and Velmora then reports it completed.
  view(id, [](const test::JobView &v) { return v.state == IPP_JSTATE_COMPLETED; });

  // Canceled in CUPS (as `cancel -a` does), then through Velmora (Cancel-Job).
  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsdisable", queue}), 0);
  int inCups = test::printJob(port, rp, pdf.string(), "canceled in cups");
  ASSERT_GT(inCups, 0);
  // Waiting until Velmora follows the job ensures the CUPS job exists before cancel -a removes it.
  ASSERT_TRUE(test::waitUntil([&] { return host->followedJobs() == 1; }, 20s));
  ASSERT_EQ(cupsCommand({"/usr/bin/cancel", "-a", queue}), 0);
  view(inCups, [](const test::JobView &v) { return v.state == IPP_JSTATE_CANCELED; });
  // Re-enabled so that each case starts from its own cupsdisable.
  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsenable", queue}), 0);

  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsdisable", queue}), 0);
  int third = test::printJob(port, rp, pdf.string(), "canceled by its sender");
  ASSERT_TRUE(test::waitUntil([&] { return host->followedJobs() == 1; }, 20s));
  // Cancel-Job goes to Velmora's printer URI, not to CUPS.
  ipp_t *cancel = ippNewRequest(IPP_OP_CANCEL_JOB);
  ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", third);
  ippDelete(test::ippCall(port, rp, cancel));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_OK);
  view(third, [](const test::JobView &v) { return v.state == IPP_JSTATE_CANCELED; });
  ASSERT_EQ(cupsCommand({"/usr/sbin/cupsenable", queue}), 0);
  // No followed jobs left means all three have ended, so every jobFinished call has been made
  // before the list is read.
  ASSERT_TRUE(test::waitUntil([&] { return host->followedJobs() == 0; }, 20s));

  std::lock_guard<std::mutex> lock(finishedLock);
  // One entry per job, in the order they ended: the completed job reports 1 and both canceled jobs
  // report 0.
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0].first, 1) << "completed by CUPS";
  for (std::size_t i = 1; i < finished.size(); i++)
    EXPECT_EQ(finished[i].first, 0) << "canceled: " << finished[i].second;
}

} // namespace
} // namespace velmora
