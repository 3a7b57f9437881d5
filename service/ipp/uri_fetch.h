// Fetching a Print-URI document over http: which addresses the service may reach, and one
// bounded download.
//
// Any client on the network can name a URI, so a fetch must not become a way to reach what
// only this PC can reach (its loopback services, link-local neighbours, multicast groups, its
// own addresses), nor a port scanner, nor a way to fill the disk or hold a thread. The host
// name is resolved once; every address is checked; the connection goes to a checked address
// (never resolved again, so a second DNS answer cannot point elsewhere); redirects are not
// followed; the size and the whole duration are bounded; every failure gives the client the
// same text (the reason goes only to the log).
//
// Threads: uri_fetch runs on a connection thread and starts one watchdog thread of its own for
// the length of the fetch (named URI_FETCH_THREAD_NAME, with a signal stack for the crash
// handler as every service thread has); nothing here takes a service lock.
#ifndef VELMORA_SERVICE_URI_FETCH_H
#define VELMORA_SERVICE_URI_FETCH_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Largest document a Print-URI fetch stores, in bytes.
constexpr uint64_t URI_FETCH_MAX_BYTES = 256ull * 1024 * 1024;
// Longest a whole fetch may take (resolving, connecting, the answer and the document), in ms.
constexpr int URI_FETCH_TIMEOUT_MS = 120000;
// Addresses of one host name tried at most.
constexpr int URI_FETCH_MAX_ADDRESSES = 8;
// The name of a fetch's watchdog thread (what ps and debuggers show; at most 15 bytes).
constexpr const char URI_FETCH_THREAD_NAME[] = "velmora-fetch";
// The one text a client gets for every failed fetch.
constexpr const char URI_FETCH_ERROR_TEXT[] = "Unable to fetch document-uri.";

// The server's fetch rules (server.fetch), set from the constants above by create_server.
// Tests allow loopback to reach a document server of their own and may lower the bounds.
struct uri_fetch_policy
{
  bool allow_loopback = false;
  uint64_t max_bytes = URI_FETCH_MAX_BYTES;
  int timeout_ms = URI_FETCH_TIMEOUT_MS;
};

// 1 when the address must not be fetched from: not IPv4/IPv6, unspecified, loopback (unless
// allowed), link-local, multicast, broadcast, or one of this host's interface addresses
// (IPv4-mapped IPv6 addresses count as their IPv4 address).
int uri_fetch_address_refused(const struct sockaddr *addr, bool allow_loopback);

// Receives one block of the document; false stops the fetch (the sink has failed).
using uri_fetch_sink = std::function<bool(const void *data, size_t size)>;

enum uri_fetch_result
{
  URI_FETCH_OK,         // the whole document went to the sink
  URI_FETCH_FAILED,     // refused, unreachable, not found, too large, too slow or cut off
  URI_FETCH_SINK_FAILED // the sink refused a block
};

// GETs resource from host:port over http and passes the body to sink. Every reason for a
// failure is logged; the caller answers with URI_FETCH_ERROR_TEXT.
uri_fetch_result uri_fetch(const uri_fetch_policy &policy, const char *host, int port,
                           const char *resource, const uri_fetch_sink &sink);

#endif
