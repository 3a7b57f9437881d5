// Helpers for tests that talk to the real DNS-SD daemon (avahi-daemon on loopback): finding
// out whether one answers, browsing, resolving with the TXT record read back, waiting for a
// registration's reply and for a service to go away, and running a command-line client with
// a time limit. Every wait is bounded by the timeout it is given.
#ifndef VELMORA_TESTS_SERVICE_DNSSD_TEST_SUPPORT_H
#define VELMORA_TESTS_SERVICE_DNSSD_TEST_SUPPORT_H

#include <dns_sd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using std::chrono::milliseconds;

// Message for GTEST_SKIP when no daemon answers.
constexpr const char kNoDnssdDaemon[] =
    "no DNS-SD daemon answers (avahi-daemon over the D-Bus system bus); scripts/test.sh starts "
    "one on the loopback interface";

// True when a DNS-SD daemon answers (a browse can be started).
bool dnssdDaemonAnswers();

// Feeds ref's replies to its callbacks until done() is true or timeout has passed; returns
// done()'s last value. done may be empty: then it processes until timeout.
bool processUntil(DNSServiceRef ref, const std::function<bool()> &done, milliseconds timeout);

// The TXT record's items in their order, value bytes as they are.
using TxtItems = std::vector<std::pair<std::string, std::string>>;
TxtItems txtItems(const void *bytes, uint16_t length);

// The value of key in items, "<absent>" when there is no such item.
std::string txtValue(const TxtItems &items, const std::string &key);

// The URF value every printer's record carries.
constexpr const char kUrf[] =
    "W8,SRGB24,ADOBERGB24-48,DM3,CP255,OFU0,IS1-4-5-7,IFU0,MT1-2-3-7-8-9-10-11-12,OB9,PQ3-4-5,"
    "RS300-600,V1.5";

// What a printer's record holds of its own; every other item is the same for all printers.
struct TxtFields
{
  std::string rp, ty, adminurl, note, product, pdl, uuid, color, duplex, usbMfg, usbMdl;
};

// The whole record a printer with these fields advertises, every key in its order.
TxtItems expectedTxt(const TxtFields &f);

struct BrowsedService
{
  std::string name;
  std::string regtype;
  std::string domain;
  uint32_t interfaceIndex = 0;
};

// Browses regtype (for a subtype: "_universal._sub._ipp._tcp") until a service called name
// shows up; returns it, or nothing after timeout.
std::optional<BrowsedService> waitForService(const std::string &regtype, const std::string &name,
                                             milliseconds timeout);

// Every instance whose name starts with prefix that a browse of regtype lists within window.
std::vector<BrowsedService> browseFor(const std::string &regtype, const std::string &prefix,
                                      milliseconds window);

// Browses regtype until no service called name is listed and none has been added for
// settle; false when it is still listed after timeout.
bool waitForServiceGone(const std::string &regtype, const std::string &name, milliseconds timeout,
                        milliseconds settle = milliseconds(1500));

struct ResolvedService
{
  std::string fullName;
  std::string hostTarget;
  uint16_t port = 0; // host byte order
  TxtItems txt;
};

// Resolves a browsed service; nothing after timeout.
std::optional<ResolvedService> resolveService(const BrowsedService &service, milliseconds timeout);

// Asks for the TXT record of instance.regtype.domain (regtype like "_ipp._tcp", domain like
// "local") with an mDNS query of its own on the loopback interface and returns the items in
// the order they have on the wire. Browse and resolve results of the Avahi library list TXT
// items in reverse order, so this is how a test sees the real order.
std::optional<TxtItems> queryTxtOnWire(const std::string &instance, const std::string &regtype,
                                       const std::string &domain, milliseconds timeout);

struct CommandResult
{
  int exitStatus = -1; // -1 when the command did not exit normally
  bool timedOut = false;
  std::string output; // standard output
};

// Runs argv[0] (searched in PATH) with its standard output captured; a command still
// running after timeout is killed.
CommandResult runCommand(const std::vector<std::string> &argv, milliseconds timeout);

} // namespace velmora::test

#endif
