// A bounded Print-URI download from a checked address.
#include "service/ipp/uri_fetch.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <cups/http.h>

#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"
#include "service/http/http_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Block size of the body reads.
constexpr size_t FETCH_BLOCK_SIZE = 262144;

// An IPv4 address in host byte order, from an IPv4 or IPv4-mapped IPv6 address.
bool ipv4_of(const sockaddr *addr, uint32_t *out)
{
  if (addr->sa_family == AF_INET)
  {
    *out = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    return true;
  }
  if (addr->sa_family == AF_INET6)
  {
    const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6))
    {
      uint32_t v4;
      memcpy(&v4, a6.s6_addr + 12, 4);
      *out = ntohl(v4);
      return true;
    }
  }
  return false;
}

bool ipv4_refused(uint32_t a, bool allow_loopback)
{
  if ((a >> 24) == 0) // 0.0.0.0/8: "this host"
    return true;
  if ((a >> 24) == 127) // loopback
    return !allow_loopback;
  if ((a >> 16) == ((169u << 8) | 254u)) // 169.254.0.0/16: link-local
    return true;
  if ((a >> 28) == 0xE) // 224.0.0.0/4: multicast
    return true;
  return a == 0xFFFFFFFFu; // limited broadcast
}

bool ipv6_refused(const in6_addr &a, bool allow_loopback)
{
  if (IN6_IS_ADDR_UNSPECIFIED(&a))
    return true;
  if (IN6_IS_ADDR_LOOPBACK(&a))
    return !allow_loopback;
  // Link-local, site-local (deprecated, still routed only locally), multicast, and the
  // IPv4-compatible form some stacks still map onto IPv4.
  return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
         IN6_IS_ADDR_V4COMPAT(&a);
}

// True when addr is one of this host's interface addresses.
bool is_own_address(const sockaddr *addr)
{
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return true; // unknown: refuse rather than risk reaching ourselves
  uint32_t v4 = 0;
  bool is_v4 = ipv4_of(addr, &v4);
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next)
  {
    if (!i->ifa_addr)
      continue;
    uint32_t own4 = 0;
    if (is_v4 && ipv4_of(i->ifa_addr, &own4))
      found = own4 == v4;
    else if (!is_v4 && addr->sa_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6)
      found = !memcmp(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                      sizeof(in6_addr));
  }
  freeifaddrs(list);
  return found;
}

std::string numeric_host(const sockaddr *addr)
{
  char text[NI_MAXHOST];
  socklen_t len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(addr, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return text;
}

int remaining_ms(clock_type::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? (int)left.count() : 0;
}

// Ends the fetch's connection when the deadline passes, so that no answer trickled byte by
// byte (each byte within a read time-out) can hold the thread beyond it.
class watchdog
{
public:
  explicit watchdog(clock_type::time_point deadline)
      : thread_([this, deadline] {
          // As every thread of the service: a crash here still leaves a dump.
          velmora::CrashSignalStack crash_stack;
          pthread_setname_np(pthread_self(), URI_FETCH_THREAD_NAME);
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_until(lock, deadline, [this] { return done_; }))
          {
            fired_ = true;
            if (fd_ >= 0)
              shutdown(fd_, SHUT_RDWR);
          }
        })
  {}
  ~watchdog()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  // The connection to end; stays open until this watchdog is destroyed.
  void watch(int fd)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    if (fired_)
      shutdown(fd_, SHUT_RDWR);
  }
  bool fired()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  int fd_ = -1;
  std::thread thread_;
};

// Connects to the first checked address of host that answers; none when there is none.
http_t *connect_checked(const uri_fetch_policy &policy, const char *host, int port,
                        clock_type::time_point deadline)
{
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  http_addrlist_t *list = httpAddrGetList(host, AF_UNSPEC, service);
  if (!list)
  {
    log_write(M_ERROR_LEVEL, "Print-URI: unable to resolve \"%s\"\n", host);
    return nullptr;
  }
  http_t *http = nullptr;
  int tried = 0;
  for (http_addrlist_t *a = list; a && !http && tried < URI_FETCH_MAX_ADDRESSES; a = a->next)
  {
    const sockaddr *addr = &a->addr.addr;
    std::string numeric =
        addr->sa_family == AF_INET || addr->sa_family == AF_INET6 ? numeric_host(addr) : "";
    if (uri_fetch_address_refused(addr, policy.allow_loopback) || numeric.empty())
    {
      log_write(M_ERROR_LEVEL, "Print-URI: refused address %s of \"%s\"\n",
                numeric.empty() ? "(not IP)" : numeric.c_str(), host);
      continue;
    }
    int left = remaining_ms(deadline);
    if (!left)
      break;
    tried++;
    // The numeric address is used as it is: nothing is resolved again.
    http = httpConnect2(numeric.c_str(), port, nullptr, addr->sa_family,
                        HTTP_ENCRYPTION_IF_REQUESTED, 1, left, nullptr);
    if (!http)
      log_write(M_ERROR_LEVEL, "Print-URI: unable to connect to %s: %s\n", numeric.c_str(),
                cupsLastErrorString());
  }
  httpAddrFreeList(list);
  return http;
}

// Reads the answer's head and checks it; the document follows when true.
bool read_answer_head(http_t *http, const uri_fetch_policy &policy, const char *host,
                      const char *resource)
{
  httpClearFields(http);
  // The server sees the name from the URI, as it would for any client.
  httpSetField(http, HTTP_FIELD_HOST, host);
  httpSetField(http, HTTP_FIELD_ACCEPT_LANGUAGE, "en");
  if (httpGet(http, resource))
  {
    log_write(M_ERROR_LEVEL, "Print-URI: unable to send GET to \"%s\": %s\n", host,
              strerror(errno));
    return false;
  }
  http_status_t status;
  int rounds = 0;
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE && ++rounds < 100)
    ;
  if (status != HTTP_STATUS_OK)
  {
    // Redirections are not followed: their target would escape the address checks.
    log_write(M_ERROR_LEVEL, "Print-URI: \"%s\" answered %d\n", host, (int)status);
    return false;
  }
  const char *length = httpGetField(http, HTTP_FIELD_CONTENT_LENGTH);
  if (length && *length)
  {
    char *end = nullptr;
    errno = 0;
    unsigned long long announced = strtoull(length, &end, 10);
    if (errno || *end || announced > policy.max_bytes)
    {
      log_write(M_ERROR_LEVEL, "Print-URI: \"%s\" announced %s bytes, more than %llu\n", host,
                length, (unsigned long long)policy.max_bytes);
      return false;
    }
  }
  return true;
}

// Passes the document to sink, at most policy.max_bytes of it.
uri_fetch_result read_body(http_t *http, const uri_fetch_policy &policy, const char *host,
                           const uri_fetch_sink &sink, watchdog &guard)
{
  std::vector<char> block(FETCH_BLOCK_SIZE);
  uint64_t total = 0;
  for (;;)
  {
    ssize_t n = httpRead2(http, block.data(), block.size());
    // A connection that ends before the announced length (or the last chunk) also reads as
    // 0: then what arrived is not the whole document.
    if (n == 0 && httpGetRemaining(http) == 0 && !httpError(http) && !guard.fired())
      return URI_FETCH_OK;
    if (n <= 0)
    {
      int error = httpError(http) ? httpError(http) : errno;
      log_write(M_ERROR_LEVEL, "Print-URI: the document from \"%s\" is incomplete: %s\n", host,
                guard.fired() ? "time limit reached" : strerror(error ? error : EIO));
      return URI_FETCH_FAILED;
    }
    total += (uint64_t)n;
    if (total > policy.max_bytes)
    {
      log_write(M_ERROR_LEVEL, "Print-URI: the document from \"%s\" is larger than %llu bytes\n",
                host, (unsigned long long)policy.max_bytes);
      return URI_FETCH_FAILED;
    }
    if (!sink(block.data(), (size_t)n))
      return URI_FETCH_SINK_FAILED;
  }
}

} // namespace

int uri_fetch_address_refused(const sockaddr *addr, bool allow_loopback)
{
  if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
    return 1;
  uint32_t v4 = 0;
  if (ipv4_of(addr, &v4))
  {
    if (ipv4_refused(v4, allow_loopback))
      return 1;
    if ((v4 >> 24) == 127)
      return 0; // loopback allowed: it is also one of our own addresses
  }
  else
  {
    const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr;
    if (ipv6_refused(a6, allow_loopback))
      return 1;
    if (IN6_IS_ADDR_LOOPBACK(&a6))
      return 0;
  }
  return is_own_address(addr) ? 1 : 0;
}

uri_fetch_result uri_fetch(const uri_fetch_policy &policy, const char *host, int port,
                           const char *resource, const uri_fetch_sink &sink)
{
  if (!host || !*host || !resource)
  {
    log_write(M_ERROR_LEVEL, "Print-URI: no host\n");
    return URI_FETCH_FAILED;
  }
  auto deadline = clock_type::now() + std::chrono::milliseconds(policy.timeout_ms);
  http_t *http = nullptr;
  uri_fetch_result result = URI_FETCH_FAILED;
  {
    std::optional<watchdog> started;
    try
    {
      started.emplace(deadline);
    }
    catch (const std::system_error &)
    {
      log_write(M_ERROR_LEVEL, "Print-URI: no thread for the fetch's time limit\n");
      return URI_FETCH_FAILED;
    }
    watchdog &guard = *started;
    http = connect_checked(policy, host, port, deadline);
    if (!http)
      return URI_FETCH_FAILED;
    guard.watch(httpGetFd(http));
    httpSetTimeout(http, std::min(WIRE_TIMEOUT_MS, policy.timeout_ms) / 1000.0, nullptr, nullptr);
    if (read_answer_head(http, policy, host, resource))
      result = read_body(http, policy, host, sink, guard);
    else if (guard.fired())
      log_write(M_ERROR_LEVEL, "Print-URI: \"%s\" did not answer within the time limit\n", host);
  }
  // The watchdog has ended: nothing else uses the connection now.
  httpClose(http);
  return result;
}
