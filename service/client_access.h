// Who may connect to the port: the allowed-clients policy (this machine's own networks, any
// address, or a list of networks in CIDR form), the matching of a peer address against it,
// and the subnets of the machine's interfaces that "local networks" stands for.
//
// The rule is applied once per connection, at accept, before the connection gets a thread,
// a TLS session or a request read: a refused peer is closed at once. It covers every path of
// the port (IPP, the status page, the handler installed above the service).
//
// Ownership: a server owns one client_access (created with it). Its policy is an immutable
// value replaced whole (server_set_access_policy), so a change applies to the next connection
// without a restart.
//
// Threads and locks
//   - client_access.lock guards `policy` only (readers copy the shared pointer and let go).
//   - `interfaces`, `interfaces_read_ms` and `logged` belong to the poll loop's thread (the
//     only one that accepts); `refused` is an atomic any thread may read.
//   - The matching functions are pure and safe on any thread.
#ifndef VELMORA_SERVICE_CLIENT_ACCESS_H
#define VELMORA_SERVICE_CLIENT_ACCESS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

struct server;
struct client;

// Networks a list policy holds at most; a longer list is refused when set.
constexpr std::size_t ACCESS_NETWORKS_MAX = 64;
// Names (besides this machine's own) a policy holds at most for the Host check.
constexpr std::size_t ACCESS_HOST_NAMES_MAX = 16;
// Longest policy text taken ("local", "any" or the comma-separated networks), in bytes.
constexpr std::size_t ACCESS_TEXT_MAX = 2048;
// The interface subnets are read again when a peer outside them connects and they are older
// than this (an interface that just came up), and in any case when older than the second
// figure (an interface that went away), in milliseconds.
constexpr long long ACCESS_INTERFACES_RETRY_MS = 1000;
constexpr long long ACCESS_INTERFACES_MAX_AGE_MS = 30000;
// A refused address is logged once per this many milliseconds; at most this many addresses
// are remembered for it (past it, the memory starts again).
constexpr long long ACCESS_LOG_PERIOD_MS = 60000;
constexpr std::size_t ACCESS_LOG_ADDRESSES_MAX = 1024;

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses are kept as IPv4. scope is the
// interface index of an IPv6 link-local address (0: none or unknown).
struct access_address
{
  int family = AF_UNSPEC; // AF_INET or AF_INET6
  uint8_t bytes[16] = {}; // 4 bytes used for AF_INET
  uint32_t scope = 0;
};

// A network: an address and its prefix length. A scoped (link-local) network matches only
// addresses of the same scope, or addresses whose scope is unknown.
struct access_network
{
  access_address address; // host bits cleared
  int prefix = 0;         // 0..32 or 0..128
};

enum access_mode
{
  ACCESS_LOCAL = 0, // loopback and the subnets of this machine's interfaces (the default)
  ACCESS_ANY = 1,   // every address
  ACCESS_LIST = 2,  // the listed networks only (list 127.0.0.0/8 and ::1 to admit this machine)
};

struct access_policy
{
  access_mode mode = ACCESS_LOCAL;
  std::vector<access_network> networks; // ACCESS_LIST
  // The addresses that count as this machine itself for the plain-HTTP login rule; empty:
  // 127.0.0.0/8 and ::1. Tests narrow it to tell one loopback address from another.
  std::vector<access_network> loopback;
  // Names the owner gave this machine besides its own (a unicast DNS zone's host), lowercase,
  // at most ACCESS_HOST_NAMES_MAX; see client_host_is_ours.
  std::vector<std::string> host_names;
};

// A numeric address ("192.0.2.1", "fe80::1", "fe80::1%3", "::ffff:10.0.0.1"). 1 on success.
int access_parse_address(const char *text, access_address *out);
// The address of a socket address (AF_INET, AF_INET6 with its scope id). 1 on success.
int access_address_from_sockaddr(const sockaddr *addr, access_address *out);
// A network in CIDR form ("10.0.0.0/8", "fd00::/8"); a bare address is one host. Host bits
// are cleared. 1 on success, 0 for anything else (bad address, prefix out of range).
int access_parse_network(const std::string &text, access_network *out);
// The network as CIDR text ("10.0.0.0/8").
std::string access_network_text(const access_network &network);
// 1 when the address lies in the network (families must match; scopes see access_network).
int access_network_contains(const access_network &network, const access_address &address);
// 1 for 127.0.0.0/8 and ::1.
int access_is_loopback(const access_address &address);

// Parses "local", "any" or a comma-separated list of networks (blanks around items ignored)
// into *out. 0 with a message in *error for an empty list, a bad network, more than
// ACCESS_NETWORKS_MAX networks or a text longer than ACCESS_TEXT_MAX.
int access_parse_policy(const std::string &text, access_policy *out, std::string *error);
// The policy's text as access_parse_policy takes it.
std::string access_policy_text(const access_policy &policy);

// Whether a peer may connect: under ACCESS_LOCAL loopback and a peer inside one of
// `interfaces`; under ACCESS_LIST a peer inside one of the listed networks; under ACCESS_ANY
// every peer.
int access_allows(const access_policy &policy, const access_address &peer,
                  const std::vector<access_network> &interfaces);

// The subnets of this machine's interfaces that are up (IPv4 and IPv6, unique-local and
// link-local with their interface as scope; the far end of a point-to-point link as one
// host). Empty when they can't be read.
std::vector<access_network> access_read_interfaces();

// ---- A server's access state ---------------------------------------------------------------

struct client_access
{
  std::mutex lock;
  std::shared_ptr<const access_policy> policy; // lock; never none

  // The poll loop's own.
  std::vector<access_network> interfaces;
  long long interfaces_read_ms = -1; // CLOCK_MONOTONIC ms of the last read; -1: never
  std::unordered_map<std::string, long long> logged; // address -> when last logged (ms)

  std::atomic<long long> refused{0}; // connections refused since the server was created
};

// The policy the server applies now (a copy).
access_policy server_access_policy(server *server);
// Replaces the server's policy; the next accepted connection is judged by it. Any thread.
void server_set_access_policy(server *server, const access_policy &policy);
// Connections refused so far.
long long server_refused_clients(server *server);

// On the poll loop, right after accept: whether the connected socket's peer may stay. A
// refused peer is counted and logged (once per address and ACCESS_LOG_PERIOD_MS); the
// caller closes it. 1 to keep, 0 to close.
int admit_peer(server *server, int fd);

// Whether the client's peer counts as this machine itself (see access_policy.loopback): the
// one answer every part uses (plain HTTP for the web administration and for logins, the local
// administrator).
int client_peer_is_local(const client *client);

// Whether a Host field (with or without its port) names this machine: "localhost", its host
// name, the host name's first label alone or with ".local", mdns_name (the advertised name,
// with or without its final dot), one of names, a loopback address, local_address (the
// address the request came to) or an address of one of its interfaces. Pages answered under any
// other name would be open to DNS rebinding: a page of another site whose name is made to point at
// this machine.
int access_host_is_ours(const std::string &host, const char *mdns_name,
                        const access_address *local_address, const std::vector<std::string> &names);
// access_host_is_ours for the request's Host field.
int client_host_is_ours(const client *client);

#endif
