// TCP on loopback for tests and benchmarks: a free port, a connection to 127.0.0.1 or ::1
// (also from another loopback address), and a listening socket on 127.0.0.1. No GoogleTest
// here: fuzzers and benchmarks use it too.
#ifndef VELMORA_TESTS_SUPPORT_LOOPBACK_H
#define VELMORA_TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {

// A port that was free a moment ago on both loopback families (0 when none was found).
// The service's default ports are never returned, so a running Velmora is left alone.
inline unsigned freePort()
{
  for (int attempt = 0; attempt < 20; attempt++)
  {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
    {
      socklen_t len = sizeof(addr);
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
      close(fd);
      unsigned port = ntohs(addr.sin6_port);
      if (port != 8868 && port != 8668)
        return port;
      continue;
    }
    close(fd);
  }
  return 0;
}

// A connection to port on the loopback address of family (AF_INET: 127.0.0.1, AF_INET6:
// ::1): the socket, or -1 when it can't connect.
inline int connectLoopback(unsigned port, int family = AF_INET)
{
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int rc;
  if (family == AF_INET)
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  }
  else
  {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons((uint16_t)port);
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  }
  if (rc != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection to port on 127.0.0.1 from the loopback address source ("127.0.0.2", ...), which
// the server sees as another peer: the socket, or -1 when it can't connect.
inline int connectLoopbackFrom(unsigned port, const char *source)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons((uint16_t)port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 at a port the system picks, which goes to *port.
inline int listenLoopback(int *port, int backlog = 4)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  *port = ntohs(addr.sin_port);
  listen(fd, backlog);
  return fd;
}

} // namespace velmora::test

#endif
