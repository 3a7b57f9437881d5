// Bounded DNS-SD browse, resolve and registration helpers for tests.
#include "dnssd_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char **environ;

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the time left until deadline, clamped at zero so that callers can test for zero and
// never pass a negative wait to poll.
milliseconds remaining(Clock::time_point deadline)
{
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Shared between one browse and its callback: services holds the instances seen and not yet
// removed, and failed records any error reply.
struct BrowseState
{
  std::vector<BrowsedService> services;
  // Starts at construction, so before any add arrives the settle period in waitForServiceGone is
  // measured from the start of the browse.
  Clock::time_point lastAdd = Clock::now();
  bool failed = false;
};

// Browse callback: an add is recorded only once per name and interface index, and a remove drops
// the matching entry; any error marks the whole browse as failed.
void browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                 DNSServiceErrorType error, const char *name, const char *regtype,
                 const char *domain, void *context)
{
  auto *state = static_cast<BrowseState *>(context);
  if (error != kDNSServiceErr_NoError)
  {
    state->failed = true;
    return;
  }
  auto &list = state->services;
  const auto same = [&](const BrowsedService &s) {
    return s.name == name && s.interfaceIndex == interfaceIndex;
  };
  if (flags & kDNSServiceFlagsAdd)
  {
    if (std::none_of(list.begin(), list.end(), same))
      list.push_back({name, regtype, domain, interfaceIndex});
    // Refreshed even for a duplicate add, which restarts the settle period of waitForServiceGone.
    state->lastAdd = Clock::now();
  }
  else
  {
    list.erase(std::remove_if(list.begin(), list.end(), same), list.end());
  }
}

// Matches by name on any interface, so a service still seen on one interface counts as listed.
bool listed(const BrowseState &state, const std::string &name)
{
  return std::any_of(state.services.begin(), state.services.end(),
                     [&](const BrowsedService &s) { return s.name == name; });
}

struct ResolveState
{
  bool done = false;
  ResolvedService result;
};

// Resolve callback: only the first successful reply is kept, and later replies are ignored once
// done is set.
void resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                  const char *fullname, const char *hosttarget, uint16_t port, uint16_t txtLen,
                  const unsigned char *txtRecord, void *context)
{
  auto *state = static_cast<ResolveState *>(context);
  if (error != kDNSServiceErr_NoError || state->done)
    return;
  state->result.fullName = fullname ? fullname : "";
  state->result.hostTarget = hosttarget ? hosttarget : "";
  // The library hands the port over in network byte order.
  state->result.port = ntohs(port);
  state->result.txt = txtItems(txtRecord, txtLen);
  state->done = true;
}

} // namespace

// Runs the reply loop for ref until done returns true, an error occurs or the timeout runs out.
// Each poll waits at most 100 ms, so done is checked again at least that often. An empty done
// never ends the loop early, which lets browseFor collect for its whole window. The result is
// done's final value.
bool processUntil(DNSServiceRef ref, const std::function<bool()> &done, milliseconds timeout)
{
  const auto deadline = Clock::now() + timeout;
  const int fd = DNSServiceRefSockFD(ref);
  // Without a socket nothing can arrive, so only the current state is reported.
  if (fd < 0)
    return done && done();
  while (!(done && done()))
  {
    const auto left = remaining(deadline);
    if (left.count() == 0)
      break;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n > 0 && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
      break;
  }
  return done && done();
}

bool dnssdDaemonAnswers()
{
  BrowseState state;
  DNSServiceRef ref = nullptr;
  if (DNSServiceBrowse(&ref, 0, 0, "_ipp._tcp", nullptr, browseReply, &state) !=
      kDNSServiceErr_NoError)
    return false;
  // Only starting the browse is tested; no reply is awaited before the reference is freed.
  DNSServiceRefDeallocate(ref);
  return true;
}

// Splits raw TXT record data into key/value pairs in record order, keeping duplicates. Items the
// library cannot read are skipped, and a key with no value gets an empty string.
TxtItems txtItems(const void *bytes, uint16_t length)
{
  TxtItems items;
  const uint16_t count = TXTRecordGetCount(length, bytes);
  for (uint16_t i = 0; i < count; ++i)
  {
    // The key buffer holds 256 bytes.
    char key[256];
    uint8_t valueLength = 0;
    const void *value = nullptr;
    if (TXTRecordGetItemAtIndex(length, bytes, i, sizeof(key), key, &valueLength, &value) !=
        kDNSServiceErr_NoError)
      continue;
    items.emplace_back(key, value ? std::string(static_cast<const char *>(value), valueLength)
                                  : std::string());
  }
  return items;
}

std::string txtValue(const TxtItems &items, const std::string &key)
{
  for (const auto &[k, v] : items)
    if (k == key)
      return v;
  // This marker is returned instead of an empty string, so a missing key is not mistaken for a key
  // with an empty value.
  return "<absent>";
}

// Some entries are constant and the rest come from the fields of f.
TxtItems expectedTxt(const TxtFields &f)
{
  return {
      {"txtvers", "1"},
      {"qtotal", "1"},
      {"rp", f.rp},
      {"ty", f.ty},
      {"adminurl", f.adminurl},
      {"note", f.note},
      {"priority", "30"},
      {"product", f.product},
      {"pdl", f.pdl},
      {"URF", kUrf},
      {"UUID", f.uuid},
      {"printer-state", "3"},
      {"printer-type", "0xC090DE"},
      {"TLS", "1.2"},
      {"PaperMax", "legal-A3"},
      {"kind", "document,envelope,photo"},
      {"Color", f.color},
      {"Duplex", f.duplex},
      {"Binary", "T"},
      {"Copies", "T"},
      {"Fax", "F"},
      {"Scan", "F"},
      {"usb_MFG", f.usbMfg},
      {"usb_MDL", f.usbMdl},
  };
}

std::optional<BrowsedService> waitForService(const std::string &regtype, const std::string &name,
                                             milliseconds timeout)
{
  BrowseState state;
  DNSServiceRef ref = nullptr;
  if (DNSServiceBrowse(&ref, 0, 0, regtype.c_str(), nullptr, browseReply, &state) !=
      kDNSServiceErr_NoError)
    return std::nullopt;
  // Stops early once the name appears or the browse fails; the list is checked again afterwards,
  // so the name is still returned if it arrived just as the time ran out.
  processUntil(
      ref, [&] { return state.failed || listed(state, name); }, timeout);
  DNSServiceRefDeallocate(ref);
  for (const auto &s : state.services)
    if (s.name == name)
      return s;
  return std::nullopt;
}

std::vector<BrowsedService> browseFor(const std::string &regtype, const std::string &prefix,
                                      milliseconds window)
{
  BrowseState state;
  DNSServiceRef ref = nullptr;
  if (DNSServiceBrowse(&ref, 0, 0, regtype.c_str(), nullptr, browseReply, &state) !=
      kDNSServiceErr_NoError)
    return {};
  // An empty done makes this browse last the full window.
  processUntil(ref, {}, window);
  DNSServiceRefDeallocate(ref);
  std::vector<BrowsedService> found;
  for (const auto &s : state.services)
    if (s.name.rfind(prefix, 0) == 0)
      found.push_back(s);
  return found;
}

bool waitForServiceGone(const std::string &regtype, const std::string &name, milliseconds timeout,
                        milliseconds settle)
{
  BrowseState state;
  DNSServiceRef ref = nullptr;
  if (DNSServiceBrowse(&ref, 0, 0, regtype.c_str(), nullptr, browseReply, &state) !=
      kDNSServiceErr_NoError)
    return false;
  processUntil(
      ref,
      [&] {
        // Absence counts only after settle has passed since the last add, so a removal that is
        // immediately followed by a new announcement is not reported as gone.
        return state.failed || (!listed(state, name) && Clock::now() - state.lastAdd >= settle);
      },
      timeout);
  DNSServiceRefDeallocate(ref);
  // A failed browse is never reported as gone.
  return !state.failed && !listed(state, name);
}

std::optional<ResolvedService> resolveService(const BrowsedService &service, milliseconds timeout)
{
  ResolveState state;
  DNSServiceRef ref = nullptr;
  // Resolves on the interface the browse saw, with the name, type and domain it reported.
  if (DNSServiceResolve(&ref, 0, service.interfaceIndex, service.name.c_str(),
                        service.regtype.c_str(), service.domain.c_str(), resolveReply,
                        &state) != kDNSServiceErr_NoError)
    return std::nullopt;
  processUntil(
      ref, [&] { return state.done; }, timeout);
  DNSServiceRefDeallocate(ref);
  if (!state.done)
    return std::nullopt;
  return state.result;
}

namespace {

// Writes a dotted name as length-prefixed labels ending in a zero byte; for example
// "_ipp._tcp.local" becomes 4 "_ipp", 4 "_tcp", 5 "local", 0. Labels longer than 63 bytes are cut
// to 63.
void appendName(std::string &packet, const std::string &dotted)
{
  std::size_t start = 0;
  while (start < dotted.size())
  {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos)
      dot = dotted.size();
    const std::size_t len = std::min<std::size_t>(dot - start, 63);
    packet += static_cast<char>(len);
    packet.append(dotted, start, len);
    start = dot + 1;
  }
  packet += '\0';
}

// Reads the (possibly compressed) name at *off into labels and moves *off past it; false
// when it is malformed.
bool readName(const std::string &p, std::size_t *off, std::vector<std::string> *labels)
{
  std::size_t pos = *off;
  bool jumped = false;
  // The cap on hops stops compression pointers that loop back on themselves.
  for (int hops = 0; hops < 64 && pos < p.size(); ++hops)
  {
    const auto len = static_cast<unsigned char>(p[pos]);
    if (len == 0)
    {
      if (!jumped)
        *off = pos + 1;
      return true;
    }
    // The two high bits mark a compression pointer: a 14-bit offset into the packet built from
    // this byte and the next one.
    if ((len & 0xC0) == 0xC0)
    {
      if (pos + 2 > p.size())
        return false;
      // Only the first pointer moves *off: the name ends in the packet two bytes after it, however
      // far the pointer chain leads.
      if (!jumped)
        *off = pos + 2;
      jumped = true;
      pos = ((len & 0x3F) << 8) | static_cast<unsigned char>(p[pos + 1]);
      continue;
    }
    if (pos + 1 + len > p.size())
      return false;
    labels->emplace_back(p, pos + 1, len);
    pos += 1 + len;
  }
  return false;
}

unsigned get16(const std::string &p, std::size_t off)
{
  return (static_cast<unsigned char>(p[off]) << 8) | static_cast<unsigned char>(p[off + 1]);
}

// The TXT answer for instance in an mDNS response, if it holds one.
std::optional<TxtItems> txtAnswer(const std::string &packet, const std::string &instance)
{
  // The header is 12 bytes long, and the high bit of the flags field marks a response, so queries,
  // including this socket's own one if it loops back, are dropped.
  if (packet.size() < 12 || !(get16(packet, 2) & 0x8000))
    return std::nullopt;
  std::size_t off = 12;
  // Each question is a name followed by 4 bytes of type and class, which are skipped.
  for (unsigned q = get16(packet, 4); q > 0; --q)
  {
    std::vector<std::string> labels;
    if (!readName(packet, &off, &labels) || off + 4 > packet.size())
      return std::nullopt;
    off += 4;
  }
  // Answer, authority and additional records are all searched in one pass.
  const unsigned records = get16(packet, 6) + get16(packet, 8) + get16(packet, 10);
  for (unsigned r = 0; r < records; ++r)
  {
    std::vector<std::string> labels;
    if (!readName(packet, &off, &labels) || off + 10 > packet.size())
      return std::nullopt;
    // A record header holds 10 bytes after the name: type, class, a 4-byte TTL and the data
    // length.
    const unsigned type = get16(packet, off), rdlength = get16(packet, off + 8);
    off += 10;
    if (off + rdlength > packet.size())
      return std::nullopt;
    // Only the first label is compared, so a TXT record for the same instance name under another
    // type or domain would also match.
    if (type == 16 && !labels.empty() && labels.front() == instance)
      return txtItems(packet.data() + off, static_cast<uint16_t>(rdlength));
    off += rdlength;
  }
  return std::nullopt;
}

} // namespace

std::optional<TxtItems> queryTxtOnWire(const std::string &instance, const std::string &regtype,
                                       const std::string &domain, milliseconds timeout)
{
  // The instance goes in as a single label, so any dots inside it stay part of the name.
  std::string query("\0\0\0\0\0\x01\0\0\0\0\0\0", 12); // id 0, a query, 1 question
  query += static_cast<char>(std::min<std::size_t>(instance.size(), 63));
  query.append(instance, 0, 63);
  appendName(query, regtype + "." + domain);
  query.append("\0\x10\0\x01", 4); // TXT, IN

  // A second mDNS socket beside the responder's, on loopback only; answers to a query from
  // port 5353 are multicast and have no 512-byte limit.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  const int on = 1;
  const unsigned char ttl = 255;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR lets this socket bind port 5353 while the responder holds it; the group is joined
  // on loopback, and sends leave by loopback.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
  {
    close(fd);
    return std::nullopt;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = inet_addr("224.0.0.251");

  std::optional<TxtItems> result;
  const auto deadline = Clock::now() + timeout;
  // Asks again every second until an answer comes or time is up.
  while (!result && remaining(deadline).count() > 0)
  {
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    // Each round ends after one second or at the deadline, whichever comes first.
    const auto again = std::min(Clock::now() + milliseconds(1000), deadline);
    while (!result && Clock::now() < again)
    {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      // The buffer is larger than any response expected here; recv drops whatever does not fit.
      std::string packet(9000, '\0');
      const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
      if (n <= 0)
        continue;
      packet.resize(static_cast<std::size_t>(n));
      result = txtAnswer(packet, instance);
    }
  }
  close(fd);
  return result;
}

// Runs argv with stdout captured, stdin from /dev/null and stderr inherited, all within one
// overall time limit. If the limit is hit, the child is killed and reaped, and only timedOut and
// the partial output are set. exitStatus is -1 when the child did not exit normally.
CommandResult runCommand(const std::vector<std::string> &argv, milliseconds timeout)
{
  CommandResult result;
  int out[2];
  // The pipe is close-on-exec; dup2 in the child clears that flag on its stdout copy only, so the
  // child gets no other copies of the pipe.
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0].
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so read reports end of output once the child and anything
  // that inherited its stdout have closed it.
  close(out[1]);
  if (spawned != 0)
  {
    close(out[0]);
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;)
  {
    const auto left = remaining(deadline);
    if (left.count() == 0)
    {
      result.timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0)
      break; // end of output: the command has closed its standard output
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (result.timedOut)
    kill(pid, SIGKILL);
  int status = 0;
  // Output closed: the command is ending; give it the rest of the time limit to exit.
  while (!result.timedOut)
  {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      break;
    if (remaining(deadline).count() == 0)
    {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    usleep(10000);
  }
  if (result.timedOut)
  {
    // After SIGKILL a blocking wait reaps the child, so no zombie remains.
    waitpid(pid, &status, 0);
    return result;
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

} // namespace velmora::test
