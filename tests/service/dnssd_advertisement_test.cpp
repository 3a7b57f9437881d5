// Printers advertised by register_dnsservice through the real DNS-SD daemon (avahi-daemon on
// loopback) while the poll loop runs: browsable as _ipp._tcp and _universal, resolvable to
// the server's port with the whole TXT record, found by ippfind, withdrawn on removal, two
// printers of one name both listed; the reply handler's renames; and registration with no
// daemon at all.
#include "service/dnssd/dnssd_registration.h"
#include "service/ipp_service.h"

#include "dnssd_test_support.h"
#include "service_fixture.h"

#include "diagnostics/log.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <net/if.h>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using velmora::test::readFile;
using velmora::test::TxtItems;
using velmora::test::txtValue;
using namespace std::chrono_literals;

constexpr char kRegtype[] = "_ipp._tcp,_universal";
constexpr char kPdl[] = "application/pdf,image/jpeg,image/urf";
// What the TXT record's pdl lists: the server's formats and PWG raster.
constexpr char kTxtPdl[] = "application/pdf,image/jpeg,image/urf,image/pwg-raster";
constexpr char kUuid[] = "urn:uuid:5b0c2d1e-7a44-4c1e-9d3a-0f6e2b8c9a17";
const milliseconds kWait(10000);

// The process id in seven digits (pids stay below 2^22): names differ between test processes
// running at once and have a known length.
std::string pidTag()
{
  char tag[16];
  snprintf(tag, sizeof(tag), "%07d", (int)getpid());
  return tag;
}

// A server with the usual formats on a free port, or none.
server *createServer()
{
  for (int attempt = 0; attempt < 10; attempt++)
    if (server *srv = create_server(nullptr, "My Host", "/tmp", kPdl, velmora_test::freePort()))
      return srv;
  return nullptr;
}

std::string dnssdName(dnsservice *printer)
{
  char name[256];
  copy_dnssd_name(printer, name, sizeof(name));
  return name;
}

// A running server whose log goes to a file of the test's own, with the daemon's replies
// processed by its poll loop on another thread.
class Advertised : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!velmora::test::dnssdDaemonAnswers())
      GTEST_SKIP() << velmora::test::kNoDnssdDaemon;
    dir = fs::temp_directory_path() /
          ("velmora-dnssd-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    log_close();
    log_start((dir / "service.log").c_str());
    srv = createServer();
    ASSERT_NE(srv, nullptr);
    if (tls)
      ASSERT_EQ(server_use_tls(srv, (dir / "keys").c_str()), 1);
    loop = std::thread([this] { run_server(srv); });
  }

  void TearDown() override
  {
    if (srv)
    {
      stop_server(srv);
      if (loop.joinable())
        loop.join();
      empty_jobs(srv);
      delete_server(srv);
    }
    // Entries of later tests in this process must not look for the removed folder.
    log_close();
    log_start("/dev/null");
    if (!dir.empty())
      fs::remove_all(dir);
  }

  int registerPrinter(const std::string &name, const std::string &rp,
                      const std::string &location = "Loopback lab", int color = 1)
  {
    return register_dnsservice(srv, name.c_str(), kUuid, rp.c_str(), location.c_str(), "Acme",
                               "P1 Model", nullptr, color, 0, 3, kRegtype);
  }

  // True once the log holds text (bounded wait).
  bool waitForLog(const std::string &text, milliseconds timeout)
  {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do
    {
      if (readFile(dir / "service.log").find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // The TXT record every key of which a client reads, for a printer of this test's server.
  TxtItems expectedTxt(const std::string &name, const std::string &rp, const std::string &note)
  {
    return velmora::test::expectedTxt({
        .rp = rp,
        .ty = name,
        .adminurl =
            "http://" + std::string(srv->hostname) + ":" + std::to_string(srv->port) + "/" + rp,
        .note = note,
        .product = "(P1 Model)",
        .pdl = kTxtPdl,
        .uuid = kUuid,
        .color = "T",
        .duplex = "F",
        .usbMfg = "Acme",
        .usbMdl = "P1 Model",
    });
  }

  fs::path dir;
  server *srv = nullptr;
  std::thread loop;
  bool tls = false; // the server serves IPP over TLS too
};

class AdvertisedWithTls : public Advertised
{
protected:
  void SetUp() override
  {
    tls = true;
    Advertised::SetUp();
  }
};

TEST_F(Advertised, BrowsableResolvableWithItsTxtRecordFoundByIppfindAndWithdrawn)
{
  const std::string name = "Velmora Office " + pidTag();
  const std::string rp = "ipp/print/office" + pidTag();
  ASSERT_EQ(registerPrinter(name, rp), 1);
  // A location too long for the record leaves its key out; the printer is advertised anyway.
  // Its colour flag -1 says "Color" T in the record but no colour in the attributes.
  const std::string longName = "Velmora Hall " + pidTag();
  const std::string longRp = "ipp/print/hall" + pidTag();
  ASSERT_EQ(registerPrinter(longName, longRp, std::string(300, 'x'), -1), 1);
  dnsservice *hall = find_dnsservice(srv, ("/" + longRp).c_str());
  ASSERT_NE(hall, nullptr);
  ipp_attribute_t *color = ippFindAttribute(hall->attrs, "color-supported", IPP_TAG_BOOLEAN);
  ASSERT_NE(color, nullptr);
  EXPECT_FALSE(ippGetBoolean(color, 0));
  dnsservice_release(hall);

  // The daemon's reply reaches the handler through the poll loop.
  EXPECT_TRUE(waitForLog("Now using DNS-SD service name \"" + name + "\".", kWait));

  const auto service = velmora::test::waitForService("_ipp._tcp", name, kWait);
  ASSERT_TRUE(service) << name << " not browsable as _ipp._tcp";
  EXPECT_TRUE(velmora::test::waitForService("_universal._sub._ipp._tcp", name, kWait))
      << "not listed under _universal";
  const auto resolved = velmora::test::resolveService(*service, kWait);
  ASSERT_TRUE(resolved) << "no resolve reply";
  EXPECT_EQ(resolved->port, srv->port);

  // The record as it goes out on the wire, every key in order.
  const auto wire = velmora::test::queryTxtOnWire(name, "_ipp._tcp", "local", kWait);
  ASSERT_TRUE(wire) << "no TXT answer on loopback";
  EXPECT_EQ(*wire, expectedTxt(name, rp, "Loopback lab"));

  TxtItems withoutNote = expectedTxt(longName, longRp, "");
  withoutNote.erase(withoutNote.begin() + 5);
  ASSERT_EQ(withoutNote[5].first, "priority");
  const auto longWire = velmora::test::queryTxtOnWire(longName, "_ipp._tcp", "local", kWait);
  ASSERT_TRUE(longWire) << "no TXT answer for " << longName;
  EXPECT_EQ(*longWire, withoutNote);

  const auto found = velmora::test::runCommand({"ippfind", "-T", "10", kRegtype, "-N", name, "-x",
                                                "echo", "{service_port}", "{txt_rp}", "{txt_ty}",
                                                "{txt_pdl}", ";", "--print"},
                                               milliseconds(20000));
  ASSERT_FALSE(found.timedOut);
  // ippfind resolves every _ipp._tcp service it sees before it tests the name; it says 2
  // when one of them (another test's printer, withdrawn meanwhile) could not be resolved.
  // 1 would mean ours was not found.
  EXPECT_TRUE(found.exitStatus == 0 || found.exitStatus == 2) << found.exitStatus << "\n"
                                                              << found.output;
  EXPECT_NE(
      found.output.find(std::to_string(srv->port) + " " + rp + " " + name + " " + kTxtPdl + "\n"),
      std::string::npos)
      << found.output;
  const std::regex uri("ipp://[^/ ]+:" + std::to_string(srv->port) + "/" + rp + "\n");
  EXPECT_TRUE(std::regex_search(found.output, uri)) << found.output;

  EXPECT_EQ(remove_dnsservice_for_name(srv, name.c_str()), 1);
  EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", name, kWait));
  EXPECT_TRUE(velmora::test::waitForServiceGone("_universal._sub._ipp._tcp", name, kWait));
  EXPECT_TRUE(velmora::test::waitForService("_ipp._tcp", longName, kWait))
      << "the other printer went away too";
}

// A server with TLS advertises each printer as _ipps._tcp too, under the same name, with the
// _universal subtype and the same TXT record; avahi-browse lists both; removal withdraws both.
TEST_F(AdvertisedWithTls, AlsoAsIppsWithTheSameNameAndRecordAndBothWithdrawnTogether)
{
  const std::string name = "Velmora Secure " + pidTag();
  const std::string rp = "ipp/print/secure" + pidTag();
  ASSERT_EQ(registerPrinter(name, rp), 1);
  for (const char *type : {"_ipp._tcp", "_ipps._tcp", "_universal._sub._ipps._tcp"})
    EXPECT_TRUE(velmora::test::waitForService(type, name, kWait))
        << name << " not listed as " << type;
  const auto service = velmora::test::waitForService("_ipps._tcp", name, kWait);
  ASSERT_TRUE(service);
  const auto resolved = velmora::test::resolveService(*service, kWait);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, srv->port);
  const auto secure = velmora::test::queryTxtOnWire(name, "_ipps._tcp", "local", kWait);
  ASSERT_TRUE(secure) << "no TXT answer for _ipps._tcp";
  EXPECT_EQ(*secure, expectedTxt(name, rp, "Loopback lab"));

  // The printer's URIs: ipp and ipps.
  dnsservice *printer = find_dnsservice(srv, ("/" + rp).c_str());
  ASSERT_NE(printer, nullptr);
  ipp_attribute_t *uris = ippFindAttribute(printer->attrs, "printer-uri-supported", IPP_TAG_URI);
  ASSERT_NE(uris, nullptr);
  ASSERT_EQ(ippGetCount(uris), 2);
  EXPECT_EQ(std::string(ippGetString(uris, 1, nullptr)).rfind("ipps://", 0), 0u);
  dnsservice_release(printer);

  // avahi-browse escapes blanks in its parsable output.
  std::string escaped = std::regex_replace(name, std::regex(" "), "\\032");
  for (const char *type : {"_ipp._tcp", "_ipps._tcp"})
  {
    const auto browsed =
        velmora::test::runCommand({"avahi-browse", "-tpk", type}, milliseconds(15000));
    EXPECT_NE(browsed.output.find(";" + escaped + ";" + type + ";"), std::string::npos)
        << type << "\n"
        << browsed.output;
  }

  EXPECT_EQ(remove_dnsservice_for_name(srv, name.c_str()), 1);
  EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", name, kWait));
  EXPECT_TRUE(velmora::test::waitForServiceGone("_ipps._tcp", name, kWait));
}

// Two printers registered under one name both stay listed: the second under the next free
// name, which is what it is known by from then on. Names longer than one DNS label are cut
// on a character boundary, the number included.
TEST_F(Advertised, OneNameTwiceBothListedEachUnderItsOwnName)
{
  // 20 bytes, then two-byte characters: 63 bytes end inside one, so 62 are kept.
  const std::string prefix = "Velmora Ln " + pidTag() + ": ";
  ASSERT_EQ(prefix.size(), 20u);
  std::string accents;
  for (int i = 0; i < 30; i++)
    accents += "\xC3\xA9";
  std::string cut21, cut19;
  for (int i = 0; i < 21; i++)
    cut21 += "\xC3\xA9";
  for (int i = 0; i < 19; i++)
    cut19 += "\xC3\xA9";
  const std::string shortName = "Velmora Twin " + pidTag();
  const struct
  {
    std::string name, first, second;
  } cases[] = {
      {shortName, shortName, shortName + " (2)"},
      {prefix + accents, prefix + cut21, prefix + cut19 + " (2)"},
  };
  int round = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string rpA = "ipp/print/twin-a" + std::to_string(round);
    const std::string rpB = "ipp/print/twin-b" + std::to_string(round++);
    ASSERT_EQ(registerPrinter(c.name, rpA), 1);
    ASSERT_EQ(registerPrinter(c.name, rpB), 1);
    dnsservice *a = find_dnsservice(srv, ("/" + rpA).c_str());
    dnsservice *b = find_dnsservice(srv, ("/" + rpB).c_str());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->printer_name, c.name);
    EXPECT_EQ(b->printer_name, c.name);
    EXPECT_EQ(dnssdName(a), c.first);
    EXPECT_EQ(dnssdName(b), c.second);
    dnsservice_release(a);
    dnsservice_release(b);

    // Each is browsable under its own name and resolves to its own resource.
    for (const auto &[instance, rp] : {std::pair{c.first, rpA}, std::pair{c.second, rpB}})
    {
      const auto service = velmora::test::waitForService("_ipp._tcp", instance, kWait);
      ASSERT_TRUE(service) << instance << " not listed";
      const auto resolved = velmora::test::resolveService(*service, kWait);
      ASSERT_TRUE(resolved) << instance;
      EXPECT_EQ(resolved->port, srv->port);
      EXPECT_EQ(txtValue(resolved->txt, "rp"), rp);
      EXPECT_EQ(txtValue(resolved->txt, "ty"), c.name);
    }
    EXPECT_EQ(remove_dnsservice_for_name(srv, c.name.c_str()), 1);
    EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", c.first, kWait));
    EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", c.second, kWait));
  }
}

// Printers come and go from other threads while the loop processes their replies.
TEST_F(Advertised, RegisteredAndRemovedFromOtherThreadsWhileTheLoopRuns)
{
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 2; t++)
    hosts.emplace_back([&, t] {
      const std::string name = "Velmora Churn " + pidTag() + " " + std::to_string(t);
      for (int i = 0; i < 8; i++)
      {
        const std::string rp = "ipp/print/churn" + std::to_string(t) + "-" + std::to_string(i);
        if (registerPrinter(name, rp) != 1)
          failures++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 4)));
        if (remove_dnsservice_for_name(srv, name.c_str()) != 1)
          failures++;
      }
    });
  for (auto &host : hosts)
    host.join();
  EXPECT_EQ(failures, 0);
  service_rwlock_read(&srv->rwlock);
  EXPECT_EQ(cupsArrayCount(srv->dnsservics), 0);
  service_rwlock_unlock(&srv->rwlock);

  // The loop still serves a printer registered afterwards.
  const std::string name = "Velmora After Churn " + pidTag();
  ASSERT_EQ(registerPrinter(name, "ipp/print/after"), 1);
  EXPECT_TRUE(waitForLog("Now using DNS-SD service name \"" + name + "\".", kWait));
  EXPECT_TRUE(velmora::test::waitForService("_ipp._tcp", name, kWait));
}

// ---- Advertising on chosen interfaces -------------------------------------------------------

// What a registration asked for: its interface, instance name and type.
struct RegisterCall
{
  uint32_t interface;
  std::string name;
  std::string regtype;
  bool operator==(const RegisterCall &) const = default;
  friend void PrintTo(const RegisterCall &call, std::ostream *out)
  {
    *out << call.interface << " " << call.name << " " << call.regtype;
  }
};
std::mutex registerCallsLock;
std::vector<RegisterCall> registerCalls;
uint32_t failingInterface = 0; // registrations on it fail (0: none fails)

void DNSSD_API ignoreReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char *,
                           const char *, const char *, void *)
{}

// Records each registration and makes it for real on loopback (the only interface the test's
// daemon has) under "<name> @<interface>", so that every one is a living registration.
DNSServiceErrorType DNSSD_API recordingRegister(DNSServiceRef *ref, DNSServiceFlags flags,
                                                uint32_t interface, const char *name,
                                                const char *regtype, const char *domain,
                                                const char *host, uint16_t port, uint16_t txtLength,
                                                const void *txt, DNSServiceRegisterReply, void *)
{
  {
    std::lock_guard<std::mutex> lock(registerCallsLock);
    registerCalls.push_back({interface, name, regtype});
  }
  if (interface && interface == failingInterface)
    return kDNSServiceErr_BadParam;
  std::string tagged = std::string(name) + " @" + std::to_string(interface);
  return DNSServiceRegister(ref, flags, if_nametoindex("lo"), tagged.c_str(), regtype, domain, host,
                            port, txtLength, txt, ignoreReply, nullptr);
}

std::vector<RegisterCall> takeRegisterCalls()
{
  std::lock_guard<std::mutex> lock(registerCallsLock);
  return std::exchange(registerCalls, {});
}

// Every registration of the printer at rp (dnssd_watched_refs_locked); -1 when not listed.
int registrationCount(server *srv, const std::string &rp)
{
  dnsservice *printer = find_dnsservice(srv, ("/" + rp).c_str());
  if (!printer)
    return -1;
  pthread_mutex_lock(&printer->dnssd_lock);
  int count = int(dnssd_watched_refs_locked(printer).size());
  pthread_mutex_unlock(&printer->dnssd_lock);
  dnsservice_release(printer);
  return count;
}

// One registration per chosen interface under one name, none left when one of them fails,
// and after the loss of the daemon all of them are made again.
TEST_F(Advertised, OneRegistrationPerChosenInterfaceAllMadeAgainAfterALoss)
{
  dnssd_set_register_function(recordingRegister);
  const std::string regtype = "_ipp._tcp,_universal";
  const struct
  {
    const char *label;
    std::vector<uint32_t> chosen;
    uint32_t failing;
    int registered;                  // register_dnsservice_with's result
    std::vector<uint32_t> attempted; // the interfaces registrations were asked for, in order
  } cases[] = {
      {"all", {}, 0, 1, {0}},
      {"one", {9001}, 0, 1, {9001}},
      {"three", {9001, 9002, 9003}, 0, 1, {9001, 9002, 9003}},
      {"the third fails", {9001, 9002, 9003}, 9003, 0, {9001, 9002, 9003}},
  };
  int n = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.label);
    failingInterface = c.failing;
    takeRegisterCalls();
    const std::string name = "Velmora Chosen " + pidTag() + " " + std::to_string(n);
    const std::string rp = "ipp/print/chosen" + std::to_string(n++);
    printer_options options;
    options.interface_indexes = c.chosen;
    ASSERT_EQ(register_dnsservice_with(srv, name.c_str(), kUuid, rp.c_str(), "Lab", "Acme", "P1",
                                       nullptr, 1, 0, 0, regtype.c_str(), options),
              c.registered);
    std::vector<RegisterCall> expected;
    for (uint32_t interface : c.attempted)
      expected.push_back({interface, name, regtype});
    EXPECT_EQ(takeRegisterCalls(), expected);
    EXPECT_EQ(registrationCount(srv, rp), c.registered ? int(c.attempted.size()) : -1);
    if (!c.registered)
      // The registrations made before the failure were withdrawn.
      EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", name + " @9001", kWait));
  }

  // The daemon is lost (as its library reports on one registration's socket): every
  // registration ends, and the poll loop makes all of them again under the same name.
  failingInterface = 0;
  const std::string name = "Velmora Chosen " + pidTag() + " 2";
  const std::string rp = "ipp/print/chosen2";
  for (uint32_t interface : {9001, 9002, 9003})
    EXPECT_TRUE(
        velmora::test::waitForService("_ipp._tcp", name + " @" + std::to_string(interface), kWait));
  dnsservice *printer = find_dnsservice(srv, ("/" + rp).c_str());
  ASSERT_NE(printer, nullptr);
  takeRegisterCalls();
  pthread_mutex_lock(&printer->dnssd_lock);
  printer->dnssd_lost = 1;
  dnssd_end_lost_registration_locked(printer);
  EXPECT_TRUE(dnssd_watched_refs_locked(printer).empty());
  pthread_mutex_unlock(&printer->dnssd_lock);
  dnsservice_release(printer);
  wake_server(srv);
  EXPECT_TRUE(waitForLog("Advertised \"" + name + "\" again", kWait));
  EXPECT_EQ(registrationCount(srv, rp), 3);
  EXPECT_EQ(takeRegisterCalls(),
            (std::vector<RegisterCall>{
                {9001, name, regtype}, {9002, name, regtype}, {9003, name, regtype}}));
  EXPECT_EQ(remove_dnsservice_for_name(srv, name.c_str()), 1);
  EXPECT_TRUE(velmora::test::waitForServiceGone("_ipp._tcp", name + " @9003", kWait));
  dnssd_set_register_function(nullptr);
}

// The handler adopts the daemon's choice of name, and only that.
TEST(DnssdCallback, AdoptsAnotherNameAndIgnoresErrorsAndCase)
{
  server *srv = createServer();
  ASSERT_NE(srv, nullptr);
  const struct
  {
    DNSServiceErrorType error;
    const char *reported;
    const char *after;
  } cases[] = {
      {kDNSServiceErr_NoError, "Laser", "Laser"},
      {kDNSServiceErr_NoError, "LASER", "Laser"},
      {kDNSServiceErr_NoError, "Laser #2", "Laser #2"},
      {kDNSServiceErr_NameConflict, "Laser #3", "Laser"},
      {kDNSServiceErr_Unknown, nullptr, "Laser"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.reported ? c.reported : "(none)");
    dnsservice *printer = create_dnsservice(srv, "Laser", kUuid, "ipp/print/laser");
    dnssd_callback(nullptr, 0, c.error, c.reported, "_ipp._tcp.", "local.", printer);
    EXPECT_EQ(dnssdName(printer), c.after);
    EXPECT_STREQ(printer->printer_name, "Laser");
    dnsservice_release(printer);
  }
  delete_server(srv);
}

TEST(DnssdInstanceName, FitsOneLabelOnCharacterBoundaries)
{
  const std::string long64(64, 'a');
  const struct
  {
    const char *name;
    int attempt;
    std::string expected;
  } cases[] = {
      {"Laser", 1, "Laser"},
      {"Laser", 2, "Laser (2)"},
      {"Laser", 100, "Laser (100)"},
      {long64.c_str(), 1, std::string(63, 'a')},
      {long64.c_str(), 12, std::string(58, 'a') + " (12)"},
      {"Caf\xC3", 1, "Caf\xEF\xBF\xBD"}, // a cut-off character is replaced, not passed on
      {nullptr, 1, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dnssd_instance_name(c.name, c.attempt), c.expected) << c.attempt;
}

// With no way to reach a daemon, registrations fail with the logged error, nothing is listed
// or leaked, and the server goes on answering. Runs in a child process whose system bus
// address leads nowhere, so the DNS-SD library can't connect.
int registerWithoutDaemon()
{
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-system-bus", 1);
  std::vector<std::string> failures;
  char pattern[] = "/tmp/velmora-no-daemon-XXXXXX";
  const char *dir = mkdtemp(pattern);
  if (!dir)
    return 2;
  const std::string logPath = std::string(dir) + "/service.log";
  log_close();
  log_start(logPath.c_str());

  server *srv = createServer();
  if (!srv)
    return 3;
  std::thread loop([srv] { run_server(srv); });
  for (const char *name : {"Velmora No Daemon A", "Velmora No Daemon B"})
    if (register_dnsservice(srv, name, kUuid, "ipp/print/nodaemon", "Lab", "Acme", "P1", nullptr, 1,
                            1, 1, kRegtype) != 0)
      failures.push_back(std::string("registered without a daemon: ") + name);
  if (dnsservice *printer = find_dnsservice(srv, "/ipp/print/nodaemon"))
  {
    failures.push_back("a failed registration is listed");
    dnsservice_release(printer);
  }
  if (remove_dnsservice_for_name(srv, "Velmora No Daemon A") != 1)
    failures.push_back("removal from an empty list did not return 1");

  {
    velmora_test::RawConnection connection(AF_INET, srv->port);
    connection.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string head = connection.receiveUntil("\r\n\r\n");
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
      failures.push_back("the service does not answer: " + head);
  }
  stop_server(srv);
  loop.join();
  empty_jobs(srv);
  delete_server(srv);
  log_close();

  const std::string log = readFile(logPath);
  std::size_t errors = 0;
  for (std::size_t at = 0; (at = log.find("Unable to create mDNSResponder connection: -65537\n",
                                          at)) != std::string::npos;
       at++)
    errors++;
  if (errors != 2)
    failures.push_back("expected the connection error twice in the log:\n" + log);
  fs::remove_all(dir);

  for (const auto &failure : failures)
    fprintf(stderr, "%s\n", failure.c_str());
  if (!failures.empty())
    return 1;
  fprintf(stderr, "no-daemon checks passed\n");
  return 0;
}

TEST(NoDaemonDeathTest, RegistrationFailsCleanlyAndTheServiceGoesOn)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(registerWithoutDaemon()), ::testing::ExitedWithCode(0),
              "no-daemon checks passed");
}

} // namespace
