#include "host/desktop_session.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

bool desktopSessionAvailable()
{
  const char *wayland = getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland)
    return true;
  const char *display = getenv("DISPLAY");
  return display && *display && xServerAnswers(display);
}

// Whether the X server that DISPLAY names takes a connection. Qt ends the process when it
// cannot open its display, so a stale DISPLAY (a closed SSH session's forwarding, a stopped
// X server) is found here first. A local display (":N", "unix:N") is tried on its socket,
// the abstract one first as X clients do; "localhost:N" (SSH forwarding) on TCP port 6000+N
// of the loopback address. A display on another machine is taken as it stands.
bool xServerAnswers(const std::string &display)
{
  size_t colon = display.rfind(':');
  if (colon == std::string::npos)
    return false;
  std::string host = display.substr(0, colon);
  std::string rest = display.substr(colon + 1);
  char *end = nullptr;
  errno = 0;
  unsigned long number = strtoul(rest.c_str(), &end, 10);
  if (rest.empty() || errno || (*end && *end != '.') || number > 60000)
    return false;
  auto tryConnect = [](int family, const sockaddr *address, socklen_t length) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    bool ok = connect(fd, address, length) == 0;
    close(fd);
    return ok;
  };
  if (host.empty() || host == "unix")
  {
    std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Abstract name: a NUL, then the path.
    memcpy(address.sun_path + 1, path.c_str(), path.size());
    if (tryConnect(AF_UNIX, reinterpret_cast<sockaddr *>(&address),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())))
      return true;
    memset(address.sun_path, 0, sizeof(address.sun_path));
    memcpy(address.sun_path, path.c_str(), path.size());
    return tryConnect(AF_UNIX, reinterpret_cast<sockaddr *>(&address), socklen_t(sizeof(address)));
  }
  if (host == "localhost" || host == "127.0.0.1")
  {
    if (number > 65535 - 6000)
      return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return tryConnect(AF_INET, reinterpret_cast<sockaddr *>(&address), socklen_t(sizeof(address)));
  }
  return true;
}

} // namespace velmora
