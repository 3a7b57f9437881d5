// The allowed-clients policy and its matching (see client_access.h).
#include "service/client_access.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "diagnostics/log.h"
#include "service/http/http_wire.h"
#include "service/ipp_service.h"
#include "text/utf8_text.h"

namespace {

int address_length(const access_address &a)
{
  // The byte count that mask, prefix_of and the containment check use; any family other than
  // AF_INET counts as 16 bytes.
  return a.family == AF_INET ? 4 : 16;
}

// Keeps an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries.
void unmap(access_address *a)
{
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a->family != AF_INET6 || memcmp(a->bytes, prefix, sizeof(prefix)))
    return;
  uint8_t v4[4];
  memcpy(v4, a->bytes + 12, 4);
  // The tail past the first four bytes is zeroed so that an unmapped address compares equal, byte
  // for byte, to one parsed as IPv4.
  memset(a->bytes, 0, sizeof(a->bytes));
  memcpy(a->bytes, v4, 4);
  a->family = AF_INET;
  a->scope = 0;
}

// Clears the bits past prefix.
void mask(access_address *a, int prefix)
{
  int bits = address_length(*a) * 8;
  for (int i = 0; i < bits; i++)
    if (i >= prefix)
      a->bytes[i / 8] &= (uint8_t) ~(0x80u >> (i % 8));
}

bool is_link_local(const access_address &a)
{
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  return a.family == AF_INET6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// The prefix length of a netmask (its leading one bits).
int prefix_of(const access_address &netmask)
{
  int prefix = 0;
  for (int i = 0; i < address_length(netmask); i++)
  {
    uint8_t b = netmask.bytes[i];
    for (int bit = 7; bit >= 0 && (b >> bit) & 1; bit--)
      prefix++;
    if (b != 0xff)
      break;
  }
  return prefix;
}

std::string trim(const std::string &text)
{
  // Only blanks and tabs are stripped; text made of them alone yields "".
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::shared_ptr<const access_policy> current_policy(client_access *access)
{
  // The shared pointer is copied under the lock. A caller keeps its policy alive and unchanged
  // even if server_set_access_policy swaps in another one meanwhile.
  std::lock_guard<std::mutex> guard(access->lock);
  return access->policy;
}

bool inside_any(const std::vector<access_network> &networks, const access_address &peer)
{
  for (const access_network &n : networks)
    if (access_network_contains(n, peer))
      return true;
  return false;
}

// Logs a refused peer once per ACCESS_LOG_PERIOD_MS (poll loop only).
void log_refusal(client_access *access, const std::string &peer, long long now)
{
  auto found = access->logged.find(peer);
  // An address logged less than ACCESS_LOG_PERIOD_MS ago is counted but not written to the log
  // again.
  if (found != access->logged.end() && now - found->second < ACCESS_LOG_PERIOD_MS)
    return;
  // Only a new address can fill the map. At ACCESS_LOG_ADDRESSES_MAX entries it is emptied, so
  // every remembered address may then be logged again at once.
  if (found == access->logged.end() && access->logged.size() >= ACCESS_LOG_ADDRESSES_MAX)
    access->logged.clear();
  access->logged[peer] = now;
  log_write(M_ERROR_LEVEL, "Refused a connection from %s: not an allowed client (%lld refused)\n",
            peer.c_str(), access->refused.load());
}

} // namespace

int access_parse_address(const char *text, access_address *out)
{
  *out = access_address{};
  // out is reset first, so on any failure the caller holds an AF_UNSPEC address with scope 0.
  if (!text || !*text)
    return 0;
  std::string address = text;
  std::string zone;
  size_t percent = address.find('%');
  if (percent != std::string::npos)
  {
    zone = address.substr(percent + 1);
    address.resize(percent);
  }
  if (zone.empty() && percent == std::string::npos &&
      inet_pton(AF_INET, address.c_str(), out->bytes) == 1)
  {
    out->family = AF_INET;
    return 1;
  }
  if (inet_pton(AF_INET6, address.c_str(), out->bytes) != 1)
  {
    *out = access_address{};
    return 0;
  }
  out->family = AF_INET6;
  if (!zone.empty())
  {
    char *end = nullptr;
    // A zone that is all digits ("fe80::1%3") is taken as the index itself; otherwise it is looked
    // up as an interface name ("fe80::1%eth0"). An index of 0, or an unknown name, fails the
    // parse.
    unsigned long index = strtoul(zone.c_str(), &end, 10);
    out->scope = end && !*end ? (uint32_t)index : if_nametoindex(zone.c_str());
    if (!out->scope)
    {
      *out = access_address{};
      return 0;
    }
  }
  // A mapped address gives up its scope here along with its IPv6 form.
  unmap(out);
  return 1;
}

int access_address_from_sockaddr(const sockaddr *addr, access_address *out)
{
  *out = access_address{};
  if (!addr)
    return 0;
  if (addr->sa_family == AF_INET)
  {
    out->family = AF_INET;
    memcpy(out->bytes, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
    return 1;
  }
  if (addr->sa_family == AF_INET6)
  {
    const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    out->family = AF_INET6;
    memcpy(out->bytes, &in6->sin6_addr, 16);
    // The scope id is kept only for link-local addresses; every other IPv6 address gets scope 0,
    // so it never narrows a match.
    out->scope = is_link_local(*out) ? in6->sin6_scope_id : 0;
    unmap(out);
    return 1;
  }
  return 0;
}

int access_parse_network(const std::string &text, access_network *out)
{
  *out = access_network{};
  std::string address = trim(text);
  std::string prefix;
  size_t slash = address.find('/');
  if (slash != std::string::npos)
  {
    prefix = address.substr(slash + 1);
    address.resize(slash);
  }
  // A network is written in its own family: "::ffff:10.0.0.0/104" is not taken.
  if (address.find("::ffff:") == 0 || address.find("::FFFF:") == 0)
    return 0;
  // access_parse_address reads a zone here too, so "fe80::%3/64" yields a network scoped to
  // interface 3.
  if (!access_parse_address(address.c_str(), &out->address))
    return 0;
  int bits = address_length(out->address) * 8;
  int length = bits;
  if (slash != std::string::npos)
  {
    // The prefix must be one to three decimal digits: "/", "/-1" and "/0024" are refused, while
    // "/024" reads as 24 and "/0" matches every address of the family.
    if (prefix.empty() || prefix.size() > 3 ||
        prefix.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    length = atoi(prefix.c_str());
    if (length > bits)
      return 0;
  }
  out->prefix = length;
  mask(&out->address, length);
  return 1;
}

std::string access_network_text(const access_network &network)
{
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(network.address.family, network.address.bytes, text, sizeof(text));
  return std::string(text) + "/" + std::to_string(network.prefix);
}

int access_network_contains(const access_network &network, const access_address &address)
{
  if (network.address.family != address.family)
    return 0;
  // A scope of 0 on either side means unknown and matches any scope; two known scopes must be
  // equal.
  if (network.address.scope && address.scope && network.address.scope != address.scope)
    return 0;
  access_address masked = address;
  mask(&masked, network.prefix);
  return !memcmp(masked.bytes, network.address.bytes, (size_t)address_length(address));
}

int access_is_loopback(const access_address &address)
{
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (address.family == AF_INET)
    return address.bytes[0] == 127;
  return address.family == AF_INET6 && !memcmp(address.bytes, one, 16);
}

int access_parse_policy(const std::string &text, access_policy *out, std::string *error)
{
  access_policy policy;
  std::string value = trim(text);
  if (value.size() > ACCESS_TEXT_MAX)
  {
    *error = "The list of networks is too long";
    return 0;
  }
  if (value == "local")
    policy.mode = ACCESS_LOCAL;
  else if (value == "any")
    policy.mode = ACCESS_ANY;
  else
  {
    policy.mode = ACCESS_LIST;
    size_t start = 0;
    // Each comma starts another item, so an empty text, "a,,b" and a trailing comma all meet an
    // empty item and fail with "An empty network in the list".
    while (start <= value.size())
    {
      size_t comma = value.find(',', start);
      std::string item =
          trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      access_network network;
      if (!access_parse_network(item, &network))
      {
        *error = item.empty() ? "An empty network in the list"
                              : "\"" + item + "\" is not a network (CIDR, as 192.168.1.0/24)";
        return 0;
      }
      if (policy.networks.size() >= ACCESS_NETWORKS_MAX)
      {
        *error = "More than " + std::to_string(ACCESS_NETWORKS_MAX) + " networks";
        return 0;
      }
      policy.networks.push_back(network);
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  // out is written only after every item parsed, so a failed parse leaves the caller's policy as
  // it was. Only mode and networks are set; loopback and host_names in *out are kept.
  out->mode = policy.mode;
  out->networks = std::move(policy.networks);
  return 1;
}

std::string access_policy_text(const access_policy &policy)
{
  if (policy.mode == ACCESS_ANY)
    return "any";
  // A list policy with no networks prints as "local"; access_parse_policy never produces one.
  if (policy.mode == ACCESS_LOCAL || policy.networks.empty())
    return "local";
  std::string text;
  for (const access_network &n : policy.networks)
    text += (text.empty() ? "" : ",") + access_network_text(n);
  return text;
}

int access_allows(const access_policy &policy, const access_address &peer,
                  const std::vector<access_network> &interfaces)
{
  if (policy.mode == ACCESS_ANY)
    return 1;
  if (policy.mode == ACCESS_LIST)
    return inside_any(policy.networks, peer);
  // Under ACCESS_LOCAL loopback peers are admitted even when no interface could be read.
  return access_is_loopback(peer) || inside_any(interfaces, peer);
}

std::vector<access_network> access_read_interfaces()
{
  std::vector<access_network> networks;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
  {
    log_write(M_ERROR_LEVEL, "Unable to read the network interfaces: %s\n", strerror(errno));
    return networks;
  }
  for (ifaddrs *i = list; i; i = i->ifa_next)
  {
    // Interfaces that are down, and entries with no address, are skipped.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
      continue;
    access_network network;
    access_address netmask;
    // An entry whose address or netmask is not IPv4 or IPv6, or whose two families differ, adds no
    // network.
    if (!access_address_from_sockaddr(i->ifa_addr, &network.address) ||
        !access_address_from_sockaddr(i->ifa_netmask, &netmask) ||
        netmask.family != network.address.family)
      continue;
    // A link-local address reported without a scope id gets its interface's index, so the subnet
    // matches only peers on that interface or peers of unknown scope.
    if (is_link_local(network.address) && !network.address.scope)
      network.address.scope = if_nametoindex(i->ifa_name);
    network.prefix = prefix_of(netmask);
    mask(&network.address, network.prefix);
    networks.push_back(network);
    // The far end of a point-to-point link (a VPN) lies outside the interface's own subnet.
    access_network far;
    // The far end is added as a single host (/32 or /128), unmasked.
    if ((i->ifa_flags & IFF_POINTOPOINT) && i->ifa_dstaddr &&
        access_address_from_sockaddr(i->ifa_dstaddr, &far.address) &&
        far.address.family == network.address.family)
    {
      far.prefix = address_length(far.address) * 8;
      networks.push_back(far);
    }
  }
  freeifaddrs(list);
  return networks;
}

access_policy server_access_policy(server *srv)
{
  return *current_policy(srv->access);
}

void server_set_access_policy(server *srv, const access_policy &policy)
{
  // The new value is built outside the lock; the lock is held only for the swap of the pointer.
  auto value = std::make_shared<const access_policy>(policy);
  {
    std::lock_guard<std::mutex> guard(srv->access->lock);
    srv->access->policy = value;
  }
  log_write(M_INF_LEVEL, "Allowed clients: %s\n", access_policy_text(policy).c_str());
}

long long server_refused_clients(server *srv)
{
  return srv->access->refused.load();
}

int admit_peer(server *srv, int fd)
{
  client_access *access = srv->access;
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  access_address peer;
  // A failed getpeername, or a peer that is neither IPv4 nor IPv6, refuses the connection without
  // counting or logging it.
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0 ||
      !access_address_from_sockaddr(reinterpret_cast<sockaddr *>(&storage), &peer))
    return 0; // gone already, or no address to judge
  std::shared_ptr<const access_policy> policy = current_policy(access);
  long long now = monotonic_ms();
  // The interface list is read only under ACCESS_LOCAL: on the first connection, or once it is
  // ACCESS_INTERFACES_MAX_AGE_MS old.
  if (policy->mode == ACCESS_LOCAL &&
      (access->interfaces_read_ms < 0 ||
       now - access->interfaces_read_ms >= ACCESS_INTERFACES_MAX_AGE_MS))
  {
    access->interfaces = access_read_interfaces();
    access->interfaces_read_ms = now;
  }
  if (access_allows(*policy, peer, access->interfaces))
    return 1;
  // An interface may have come up since the last read (a new Wi-Fi, a VPN).
  if (policy->mode == ACCESS_LOCAL &&
      now - access->interfaces_read_ms >= ACCESS_INTERFACES_RETRY_MS)
  {
    // A second read after a refusal happens only when the list is at least
    // ACCESS_INTERFACES_RETRY_MS old: read at 5000 ms, a refusal at 5400 ms is final, while one at
    // 6200 ms reads again and tries once more.
    access->interfaces = access_read_interfaces();
    access->interfaces_read_ms = now;
    if (access_allows(*policy, peer, access->interfaces))
      return 1;
  }
  // The count rises for every refusal, even one that log_refusal does not write.
  access->refused.fetch_add(1);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(peer.family, peer.bytes, text, sizeof(text));
  log_refusal(access, text, now);
  return 0;
}

int client_peer_is_local(const client *c)
{
  access_address peer;
  // The peer's text form is parsed again; text that is not a numeric address counts as not local.
  if (!access_parse_address(c->peer, &peer))
    return 0;
  std::shared_ptr<const access_policy> policy = current_policy(c->server->access);
  if (!policy->loopback.empty())
    return inside_any(policy->loopback, peer);
  return access_is_loopback(peer);
}

namespace {

bool same_address(const access_address &a, const access_address &b)
{
  // Scopes are ignored: fe80::1 on two interfaces compares equal.
  size_t size = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && !memcmp(a.bytes, b.bytes, size);
}

// Whether the address is one of this machine's interfaces.
bool interface_address(const access_address &address)
{
  // The interfaces are read afresh on each call, and those that are down count too; a failed read
  // gives false.
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next)
  {
    access_address own;
    found = i->ifa_addr && access_address_from_sockaddr(i->ifa_addr, &own) &&
            same_address(own, address);
  }
  freeifaddrs(list);
  return found;
}

} // namespace

int access_host_is_ours(const std::string &field, const char *mdns_name,
                        const access_address *local_address, const std::vector<std::string> &names)
{
  // The name without its port: "[v6]:port", "[v6]", "name:port" or "name".
  std::string host;
  // A bracketed host must end with ']' followed by nothing or ':' ("[::1]x" is refused); the text
  // between the brackets is taken.
  if (field[0] == '[')
  {
    size_t end = field.find(']');
    if (end == std::string::npos || (end + 1 < field.size() && field[end + 1] != ':'))
      return 0;
    host = field.substr(1, end - 1);
  }
  else
  {
    size_t colon = field.find(':');
    // Two colons without brackets are refused; one colon splits "box:631" into "box".
    if (colon != std::string::npos && field.find(':', colon + 1) != std::string::npos)
      return 0; // an IPv6 address without its brackets
    host = field.substr(0, colon);
  }
  host = ascii_lowercase(host);
  // One final dot is dropped, so "box.local." matches "box.local".
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  if (host.empty())
    return 0;
  access_address address;
  // Only text of hex digits, dots and colons is tried as an address. A numeric host that parses is
  // judged only by address, never by the names below; one that fails to parse ("cafe") goes on to
  // the name checks.
  if (host.find_first_not_of("0123456789abcdef.:") == std::string::npos &&
      access_parse_address(host.c_str(), &address))
    return access_is_loopback(address) ||
           (local_address && same_address(address, *local_address)) || interface_address(address);
  if (host == "localhost")
    return 1;
  char own[256] = "";
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
  // truncated.
  if (gethostname(own, sizeof(own) - 1) == 0)
  {
    std::string full = ascii_lowercase(own);
    // "box.example.org" admits "box.example.org", "box" and "box.local".
    std::string label = full.substr(0, full.find('.'));
    if (host == full || host == label || host == label + ".local")
      return 1;
  }
  // A null or empty mDNS name matches nothing.
  std::string mdns = ascii_lowercase(mdns_name ? mdns_name : "");
  if (!mdns.empty() && mdns.back() == '.')
    mdns.pop_back();
  if (!mdns.empty() && host == mdns)
    return 1;
  for (const std::string &name : names)
    if (host == name)
      return 1;
  return 0;
}

int client_host_is_ours(const client *c)
{
  access_address local;
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  // The address the connection came to; when getsockname fails, only names and the other address
  // checks remain.
  bool known = getsockname(c->wire.fd, reinterpret_cast<sockaddr *>(&storage), &length) == 0 &&
               access_address_from_sockaddr(reinterpret_cast<sockaddr *>(&storage), &local);
  std::shared_ptr<const access_policy> policy = current_policy(c->server->access);
  return access_host_is_ours(c->wire.host, c->server->hostname, known ? &local : nullptr,
                             policy->host_names);
}
