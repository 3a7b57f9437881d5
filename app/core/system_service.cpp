/*
 * Talks to systemd through the variables it sets in the environment. notifyServiceManager sends
 * one datagram to $NOTIFY_SOCKET, watchdogPeriod reads $WATCHDOG_USEC and $WATCHDOG_PID, and
 * systemRuntimeFolder takes the first entry of $RUNTIME_DIRECTORY. None of them keeps state.
 */
#include "app/core/system_service.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

bool notifyServiceManager(const std::string &message)
{
  const char *path = getenv("NOTIFY_SOCKET");
  if (!path || !*path)
    return false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::size_t length = strlen(path);
  // "@name" is a socket in the abstract namespace, written with a leading zero byte.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof(address.sun_path))
    return false;
  memcpy(address.sun_path, path, length);
  if (path[0] == '@')
    address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // The address length counts only the name's bytes, with no trailing zero, because for an
  // abstract socket a trailing zero would become part of the name.
  socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const struct sockaddr *>(&address), size);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

std::optional<std::chrono::milliseconds> watchdogPeriod()
{
  const char *usec = getenv("WATCHDOG_USEC");
  if (!usec || !*usec)
    return std::nullopt;
  const char *pid = getenv("WATCHDOG_PID");
  if (pid && *pid && std::strtoll(pid, nullptr, 10) != getpid())
    return std::nullopt;
  char *end = nullptr;
  unsigned long long microseconds = std::strtoull(usec, &end, 10);
  // Trailing characters or a value of 0 mean no watchdog.
  if (*end || microseconds == 0)
    return std::nullopt;
  // Dividing by 2000 gives half the period in milliseconds: WATCHDOG_USEC=30000000 gives 15000 ms.
  return std::chrono::milliseconds(microseconds / 2000);
}

std::string systemRuntimeFolder()
{
  const char *folders = getenv("RUNTIME_DIRECTORY");
  if (folders && folders[0] == '/')
  {
    // systemd separates several folders with ':'.
    std::string first(folders);
    return first.substr(0, first.find(':'));
  }
  return kSystemRuntimeFolder;
}

} // namespace velmora
