// A printer's advertisement through the real DNS-SD daemon on loopback: registered with its
// own reference and the printer's TXT record, it is browsable as _ipp._tcp and under the
// _universal subtype, resolves to its port with every TXT key, ippfind finds it, and
// releasing the reference withdraws it.
#include "service/dnssd_txt.h"

#include "dnssd_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

namespace {

using namespace velmora::test;
using std::chrono::milliseconds;

constexpr char kRegtype[] = "_ipp._tcp,_universal";
const milliseconds kWait(10000);

// A free TCP port on loopback (the advertisement names it; nothing needs to listen).
int freePort()
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

struct Reply {
  bool called = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;
};

void registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name, const char *,
                   const char *, void *context)
{
  auto *reply = static_cast<Reply *>(context);
  reply->called = true;
  reply->error = error;
  reply->name = name ? name : "";
}

// One advertised printer, registered the way the service registers each printer: its own
// reference, all interfaces, the _universal subtype.
class Advertisement : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!dnssdDaemonAnswers())
      GTEST_SKIP() << kNoDnssdDaemon;
    port_ = freePort();
    ASSERT_GT(port_, 0);
    // Unique per process and test, and short enough for a " (2)" within the 63-byte label.
    name_ = "Velmora Test " + std::to_string(getpid()) + " " +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24);
    create_dnssd_txt(&txt_, "velmora-host", port_, rp_.c_str(), name_.c_str(), "9e1d2c3b-uuid", "Loopback lab",
                     "Acme", "P1", "application/pdf,image/jpeg,image/urf", 1, 1);
    haveTxt_ = true;
  }
  void TearDown() override
  {
    if (ref_)
      DNSServiceRefDeallocate(ref_);
    if (haveTxt_)
      TXTRecordDeallocate(&txt_);
  }
  // Registers and waits for the daemon's reply.
  void advertise()
  {
    ASSERT_EQ(DNSServiceRegister(&ref_, 0, 0, name_.c_str(), kRegtype, nullptr, nullptr, htons(port_),
                                 TXTRecordGetLength(&txt_), TXTRecordGetBytesPtr(&txt_), registerReply, &reply_),
              kDNSServiceErr_NoError);
    ASSERT_TRUE(processUntil(ref_, [&] { return reply_.called; }, kWait)) << "no registration reply";
    ASSERT_EQ(reply_.error, kDNSServiceErr_NoError);
    EXPECT_EQ(reply_.name, name_);
  }

  std::string rp_ = "ipp/print/loopback";
  std::string name_;
  int port_ = 0;
  TXTRecordRef txt_{};
  bool haveTxt_ = false;
  DNSServiceRef ref_ = nullptr;
  Reply reply_;
};

TEST_F(Advertisement, BrowsableResolvableWithEveryTxtKey)
{
  advertise();
  const auto service = waitForService("_ipp._tcp", name_, kWait);
  ASSERT_TRUE(service) << name_ << " not browsable as _ipp._tcp";
  EXPECT_TRUE(waitForService("_universal._sub._ipp._tcp", name_, kWait)) << "not listed under _universal";

  const auto resolved = resolveService(*service, kWait);
  ASSERT_TRUE(resolved) << "no resolve reply";
  EXPECT_EQ(resolved->port, port_);
  EXPECT_FALSE(resolved->hostTarget.empty());
  const TxtItems sent = txtItems(TXTRecordGetBytesPtr(&txt_), TXTRecordGetLength(&txt_));
  ASSERT_EQ(sent.size(), 24u);
  // The library's resolve result lists the items in reverse order; the set must match.
  TxtItems got = resolved->txt;
  TxtItems want = sent;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // On the wire the items keep the order they were set in.
  const auto wire = queryTxtOnWire(name_, "_ipp._tcp", "local", kWait);
  ASSERT_TRUE(wire) << "no TXT answer from the responder on 127.0.0.1:5353";
  EXPECT_EQ(*wire, sent);
}

TEST_F(Advertisement, IppfindFindsIt)
{
  advertise();
  ASSERT_TRUE(waitForService("_ipp._tcp", name_, kWait));
  const CommandResult found =
    runCommand({"ippfind", "-T", "3", "_ipp._tcp,_universal", "-N", name_, "-x", "echo", "{service_port}",
                "{txt_rp}", "{txt_ty}", "{txt_pdl}", ";", "--print"},
               milliseconds(20000));
  ASSERT_FALSE(found.timedOut);
  EXPECT_EQ(found.exitStatus, 0) << found.output;
  EXPECT_NE(found.output.find(std::to_string(port_) + " " + rp_ + " " + name_ +
                              " application/pdf,image/jpeg,image/urf\n"),
            std::string::npos)
    << found.output;
  const std::regex uri("ipp://[^/ ]+:" + std::to_string(port_) + "/" + rp_ + "\n");
  EXPECT_TRUE(std::regex_search(found.output, uri)) << found.output;
}

TEST_F(Advertisement, ReleasingTheReferenceWithdrawsIt)
{
  advertise();
  ASSERT_TRUE(waitForService("_ipp._tcp", name_, kWait));
  DNSServiceRefDeallocate(ref_);
  ref_ = nullptr;
  EXPECT_TRUE(waitForServiceGone("_ipp._tcp", name_, kWait));
  EXPECT_TRUE(waitForServiceGone("_universal._sub._ipp._tcp", name_, kWait));
}

// Avahi refuses a second local registration of a taken name at once (it does not rename it
// through the reply as a remote conflict would be), and leaves the first one listed; the
// second printer is listed once it asks under another name.
TEST_F(Advertisement, TakenNameIsRefusedAtOnceAndAnotherNameWorks)
{
  advertise();
  DNSServiceRef second = nullptr;
  Reply secondReply;
  EXPECT_EQ(DNSServiceRegister(&second, 0, 0, name_.c_str(), kRegtype, nullptr, nullptr, htons(port_ + 1),
                               TXTRecordGetLength(&txt_), TXTRecordGetBytesPtr(&txt_), registerReply, &secondReply),
            kDNSServiceErr_NameConflict);
  if (second) // not set on failure; released in case a library version does
    DNSServiceRefDeallocate(second);
  second = nullptr;

  const std::string other = name_ + " (2)";
  ASSERT_EQ(DNSServiceRegister(&second, 0, 0, other.c_str(), kRegtype, nullptr, nullptr, htons(port_ + 1),
                               TXTRecordGetLength(&txt_), TXTRecordGetBytesPtr(&txt_), registerReply, &secondReply),
            kDNSServiceErr_NoError);
  EXPECT_TRUE(processUntil(second, [&] { return secondReply.called; }, kWait)) << "no reply for the second";
  EXPECT_EQ(secondReply.error, kDNSServiceErr_NoError);
  EXPECT_EQ(secondReply.name, other);

  // Both listed, each under its own name and on its own port.
  ASSERT_TRUE(waitForService("_ipp._tcp", other, kWait));
  const auto both = browseFor("_ipp._tcp", name_, milliseconds(1500));
  std::vector<std::string> names;
  for (const auto &s : both)
    names.push_back(s.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{name_, other}));
  for (const auto &s : both) {
    const auto resolved = resolveService(s, kWait);
    ASSERT_TRUE(resolved) << s.name;
    EXPECT_EQ(resolved->port, s.name == name_ ? port_ : port_ + 1) << s.name;
  }
  DNSServiceRefDeallocate(second);
  EXPECT_TRUE(waitForServiceGone("_ipp._tcp", other, kWait));
  EXPECT_TRUE(waitForService("_ipp._tcp", name_, kWait)) << "the first went away with the second";
}

} // namespace
