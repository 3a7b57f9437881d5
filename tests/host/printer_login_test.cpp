// A printer that asks for a login, with the host's real sign-in (PAM through pam_wrapper's
// test accounts): ipptool prints over ipps:// with the credentials in its URI, requests
// without them or with a wrong password are refused 401 (and wrong ones slowed down), the
// DNS-SD record tells clients to ask for a name and password, and the job knows its sender.
#include "host/ipp_host.h"

#include "tests/host/host_test_support.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::printerSetting;

constexpr char kPassword[] = "right horse";

class PrinterLoginTest : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    ASSERT_TRUE(test::underPamWrapper()) << "run through CTest, which preloads pam_wrapper";
    user_ = test::currentUserName();
    ASSERT_FALSE(user_.empty());
    test::writeTestAccounts(dir_, {{user_, kPassword}});
    host_ = std::make_unique<QVIPPServer>(nullptr);
    host_->slots.jobFinished = [this](const HostJob &job, void *, int ok) {
      std::lock_guard<std::mutex> lock(lock_);
      finished_.push_back(job);
      finished_.back().attrs = nullptr;
      (void)ok;
    };
    host_->setWorkDirectory((dir_ / "spool").string());
    host_->setPrintFormats("application/pdf");
    host_->setPort(int(test::freePort()));
    host_->startServiceThread();
    ASSERT_TRUE(
        test::waitUntil([this] { return host_->isRunning() && host_->listeningPort() != 0; }));
    locked_ = printerSetting("Locked " + std::to_string(getpid()), "ipp/print/save-in-folder_l",
                             (dir_ / "out").string());
    locked_.settings_requireLogin = 1;
    ASSERT_EQ(host_->addToRegisterPrinter(&locked_), 1);
    test::writeFile(dir_ / "doc.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  }
  void TearDown() override
  {
    host_.reset();
    TempHomeTest::TearDown();
  }

  std::string uri(const std::string &credentials) const
  {
    return "ipps://" + credentials + "127.0.0.1:" + std::to_string(host_->listeningPort()) + "/" +
           locked_.settings_rp;
  }

  // A Print-Job over TLS through libcups, with credentials ("user:password") or none: the
  // HTTP status of the answer (200 for an IPP answer, whatever its status), or -1 when the
  // IPP status of a 200 is not successful-ok. No password is asked for beyond what is given.
  // A connection to the service whose TLS handshake is done, or none.
  http_t *connectOverTls()
  {
    return httpConnect2("127.0.0.1", int(host_->listeningPort()), nullptr, AF_INET,
                        HTTP_ENCRYPTION_ALWAYS, 1, 5000, nullptr);
  }

  int printOverTls(const char *credentials) { return printOn(connectOverTls(), credentials); }

  // Sends a Print-Job with credentials on http (closed afterwards): its HTTP status, 0 without
  // a connection, -1 for an HTTP 200 whose IPP status is not ok.
  int printOn(http_t *http, const char *credentials)
  {
    if (!http)
      return 0;
    cupsSetPasswordCB2([](const char *, http_t *, const char *, const char *,
                          void *) -> const char * { return nullptr; },
                       nullptr);
    if (credentials)
    {
      char encoded[256];
      httpEncode64_2(encoded, sizeof(encoded), credentials, int(strlen(credentials)));
      httpSetAuthString(http, "Basic", encoded);
    }
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    std::string printer = uri("");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    std::string resource = "/" + locked_.settings_rp;
    ippDelete(cupsDoFileRequest(http, request, resource.c_str(), (dir_ / "doc.pdf").c_str()));
    int status = httpGetStatus(http);
    // libcups reports a 401 that it had no password for as its own "canceled" status.
    if (status == HTTP_STATUS_CUPS_AUTHORIZATION_CANCELED)
      status = HTTP_STATUS_UNAUTHORIZED;
    if (status == HTTP_STATUS_OK && cupsLastError() != IPP_STATUS_OK)
      status = -1;
    httpClose(http);
    return status;
  }

  std::vector<HostJob> finished()
  {
    std::lock_guard<std::mutex> lock(lock_);
    return finished_;
  }

  std::string user_;
  std::unique_ptr<QVIPPServer> host_;
  PrinterSetting locked_;
  std::mutex lock_;
  std::vector<HostJob> finished_;
};

TEST_F(PrinterLoginTest, IpptoolPrintsWithTheAccountsPasswordOverIpps)
{
  test::writeFile(dir_ / "print.test", R"({
  NAME "Print-Job with a login"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name phone
  ATTR mimeMediaType document-format application/pdf
  FILE $filename
  STATUS successful-ok
}
)");
  std::string credentials = user_ + ":right%20horse@";
  test::CommandResult run =
      test::runCommand({"ipptool", "-T", "20", "-f", (dir_ / "doc.pdf").string(), "-t",
                        uri(credentials), (dir_ / "print.test").string()},
                       60s);
  EXPECT_EQ(run.exitStatus, 0) << run.output;

  // The job knows who sent it.
  ASSERT_TRUE(test::waitUntil([this] { return finished().size() == 1; }));
  HostJob job = finished()[0];
  EXPECT_EQ(job.peer, "127.0.0.1");
  EXPECT_EQ(job.requestingUser, "phone");
  EXPECT_EQ(job.authUser, user_);
}

TEST_F(PrinterLoginTest, WithoutOrWithWrongCredentialsTheJobIsRefusedAndGuessesAreSlowed)
{
  EXPECT_EQ(printOverTls(nullptr), HTTP_STATUS_UNAUTHORIZED);
  std::string wrong = user_ + ":wrong horse";
  EXPECT_EQ(printOverTls(wrong.c_str()), HTTP_STATUS_UNAUTHORIZED);
  // The next guess from the same address waits before it is checked.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(printOverTls(wrong.c_str()), HTTP_STATUS_UNAUTHORIZED);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLoginDelayFirst);
  EXPECT_TRUE(finished().empty());
  std::string right = user_ + ":" + kPassword;
  EXPECT_EQ(printOverTls(right.c_str()), HTTP_STATUS_OK);
}

// Guesses sent at once after a failure do not all get checked after the same delay: one is
// checked at a time, a few wait their turn, the rest are refused at once (503).
TEST_F(PrinterLoginTest, GuessesSentAtOnceWaitTheirTurnOrAreRefused)
{
  std::string wrong = user_ + ":wrong horse";
  EXPECT_EQ(printOverTls(wrong.c_str()), HTTP_STATUS_UNAUTHORIZED);
  constexpr int kGuesses = 10;
  // The connections are made first, one handshake after the other (an address has only a few
  // handshakes at once), and the guesses then sent on them at once.
  std::vector<http_t *> connections;
  for (int i = 0; i < kGuesses; i++)
  {
    connections.push_back(connectOverTls());
    ASSERT_NE(connections.back(), nullptr);
  }
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; i++)
    threads.emplace_back([&, i] { statuses[i] = printOn(connections[i], wrong.c_str()); });
  for (std::thread &thread : threads)
    thread.join();
  int checked = int(std::count(statuses.begin(), statuses.end(), HTTP_STATUS_UNAUTHORIZED));
  int busy = int(std::count(statuses.begin(), statuses.end(), HTTP_STATUS_SERVICE_UNAVAILABLE));
  EXPECT_EQ(checked + busy, kGuesses);
  EXPECT_GE(checked, 1);
  EXPECT_GE(busy, kGuesses - 2 * (1 + kLoginWaitingPerAddress));
  EXPECT_TRUE(finished().empty());
}

TEST_F(PrinterLoginTest, ItsRecordTellsClientsToAskForANameAndPassword)
{
  if (!test::dnssdDaemonAnswers())
    GTEST_SKIP() << test::kNoDnssdDaemon;
  PrinterSetting open = printerSetting("Open " + std::to_string(getpid()),
                                       "ipp/print/save-in-folder_o", (dir_ / "out").string());
  ASSERT_EQ(host_->addToRegisterPrinter(&open), 1);
  const struct
  {
    std::string name;
    std::string air;
  } cases[] = {{locked_.settings_printerName, "username,password"},
               {open.settings_printerName, "<absent>"}};
  for (const auto &c : cases)
    for (const char *type : {"_ipp._tcp", "_ipps._tcp"})
    {
      SCOPED_TRACE(c.name + " " + type);
      std::optional<test::TxtItems> txt = test::queryTxtOnWire(c.name, type, "local", 10s);
      ASSERT_TRUE(txt.has_value());
      EXPECT_EQ(test::txtValue(*txt, "air"), c.air);
    }
}

} // namespace
} // namespace velmora
