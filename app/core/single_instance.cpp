/*
 * Keeps one running instance per scope. acquire takes an exclusive flock on a lock file in a
 * private runtime folder; serve binds a Unix socket beside it and runs serveLoop on its own
 * thread; send, from a later process, connects, writes its arguments and waits for the answer. A
 * request is a 32-bit argument count, then each argument as a 32-bit length and its bytes, in host
 * byte order; the answer is a 32-bit status, then the text in the same length-prefixed form.
 * release wakes the thread through a pipe, joins it, closes the descriptors and removes the socket
 * file; the destructor calls it.
 */
#include "app/core/single_instance.h"

#include "app/core/system_service.h"
#include "host/pam_login.h"
#include "diagnostics/crash_handler.h"
#include "diagnostics/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr const char kLockName[] = "velmora.lock";
constexpr const char kSocketName[] = "velmora.sock";

using Clock = std::chrono::steady_clock;

// Reads exactly size bytes before the deadline.
bool readAll(int fd, void *data, std::size_t size, Clock::time_point deadline)
{
  auto *p = static_cast<char *>(data);
  while (size > 0)
  {
    // The time left is recomputed every round, so the deadline bounds the whole read, not each
    // chunk; a trickle of small chunks still ends at deadline.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, int(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    // A read of 0 means the peer closed before size bytes arrived, and that counts as failure.
    ssize_t got = read(fd, p, size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    p += got;
    size -= std::size_t(got);
  }
  return true;
}

bool writeAll(int fd, const void *data, std::size_t size)
{
  auto *p = static_cast<const char *>(data);
  while (size > 0)
  {
    // MSG_NOSIGNAL makes a peer that has gone away give EPIPE instead of a SIGPIPE that would end
    // the process. Sending has no deadline.
    ssize_t put = send(fd, p, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    p += put;
    size -= std::size_t(put);
  }
  return true;
}

bool writeText(int fd, const std::string &text)
{
  // The length goes first as 32 bits in host order, matching how readAll's callers read it back on
  // the other end of this local socket.
  std::uint32_t length = std::uint32_t(text.size());
  return writeAll(fd, &length, sizeof(length)) && writeAll(fd, text.data(), text.size());
}

bool socketAddress(const std::string &path, struct sockaddr_un &address)
{
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero byte, which the memset has already put after
  // the copied characters.
  if (path.size() >= sizeof(address.sun_path))
    return false;
  memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

} // namespace

SingleInstance::~SingleInstance()
{
  release();
}

namespace {

// Why path can't be the private runtime folder of this user; empty when it can. Says what
// is wrong, so that a folder another user made first is reported as such.
std::string privateFolderProblem(const std::string &path)
{
  // lstat, not stat, so a symbolic link is reported as a link rather than followed to whatever it
  // names.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return "can't use " + path + ": " + strerror(errno);
  if (S_ISLNK(info.st_mode))
    return path + " is a symbolic link, not a folder of this user";
  if (!S_ISDIR(info.st_mode))
    return path + " is not a folder";
  if (info.st_uid != geteuid())
    return path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  // 0077 tests every group and other permission bit; a folder at 0750, for example, is refused
  // with "mode 0750".
  if ((info.st_mode & 0077) != 0)
  {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", unsigned(info.st_mode & 07777));
    return path + " is open to other users (mode " + mode + ")";
  }
  return "";
}

// Creates path (mode 0700) unless it exists; an error text, or empty.
std::string makeFolder(const std::string &path)
{
  // EEXIST is not an error here; whether the existing entry can be used is left to the caller.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return "can't create " + path + ": " + strerror(errno);
  return "";
}

} // namespace

std::string SingleInstance::runtimeFolder(std::string *error)
{
  auto fits = [](const std::string &folder) {
    // The +1 is the slash before the socket name, and the strict < leaves room for the terminating
    // zero byte in sun_path.
    return folder.size() + 1 + strlen(kSocketName) < sizeof(sockaddr_un::sun_path);
  };
  auto fail = [error](const std::string &why) {
    if (error)
      *error = why;
    return std::string();
  };
  // A value not starting with '/' is ignored, as if unset. For example, /run/user/1000 gives
  // /run/user/1000/velmora.
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  std::string folder =
      runtime && *runtime == '/' ? std::string(runtime) + "/velmora" : std::string();
  // A socket's path has a short limit; a runtime folder too deep for it is not used.
  if (folder.empty() || !fits(folder))
  {
    // Without a runtime folder: one in the user's own cache folder, which no other user can
    // create first (a shared name in /tmp could be taken by anyone).
    const char *cache = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    std::string base;
    if (cache && *cache == '/')
      base = cache;
    else if (home && *home == '/')
      base = std::string(home) + "/.cache";
    else
      return fail("no runtime folder: neither XDG_RUNTIME_DIR nor HOME is set");
    folder = base + "/velmora-run";
    if (!fits(folder))
      return fail("no runtime folder: " + folder +
                  " is too long for a socket path; set XDG_RUNTIME_DIR");
    // The cache base is created (0700 when new) before velmora-run inside it; an existing base is
    // used as it is.
    std::string why = makeFolder(base);
    if (!why.empty())
      return fail(why);
  }
  // Even a folder that already existed goes through privateFolderProblem, so one made by another
  // user or opened to others is refused.
  std::string why = makeFolder(folder);
  if (why.empty())
    why = privateFolderProblem(folder);
  if (!why.empty())
    return fail(why);
  return folder;
}

std::string SingleInstance::systemRuntimeFolder(std::string *error)
{
  std::string folder = velmora::systemRuntimeFolder();
  struct stat info;
  std::string why;
  // lstat makes a symbolic link in the folder's place fail the S_ISDIR test.
  if (lstat(folder.c_str(), &info) != 0)
    why = "the system service does not run (" + folder + ": " + strerror(errno) + ")";
  else if (!S_ISDIR(info.st_mode))
    why = folder + " is not a folder";
  else if (info.st_mode & 0022)
    why = folder + " is open to writing by other users";
  else if (info.st_uid != geteuid() && info.st_uid != 0 && !getenv("RUNTIME_DIRECTORY"))
  {
    // Owned by the service's account, which only systemd (root) gives it. A folder named by
    // $RUNTIME_DIRECTORY is this process's own environment's choice.
    uid_t account;
    // An account that can't be looked up counts as not matching.
    if (!PamLogin::accountUid(kSystemServiceAccount, &account) || account != info.st_uid)
      why = folder + " does not belong to the account " + kSystemServiceAccount;
  }
  // The length check runs last and only when no reason was found, so an earlier reason is the one
  // reported.
  if (why.empty() && folder.size() + 1 + strlen(kSocketName) >= sizeof(sockaddr_un::sun_path))
    why = folder + " is too long for a socket path";
  if (!why.empty())
  {
    if (error)
      *error = why;
    return "";
  }
  return folder;
}

std::string SingleInstance::folder(std::string *error) const
{
  // Each call checks the folder again; in user scope it may also create it.
  return m_scope == InstanceScope::System ? systemRuntimeFolder(error) : runtimeFolder(error);
}

bool SingleInstance::peerAllowed(uid_t uid, InstanceScope scope)
{
  // The process's own user is always allowed. In user scope nobody else is; in system scope root
  // is, and then an account whose name passes isPermitted for the administrators' group. A uid
  // with no account name is refused.
  if (uid == geteuid())
    return true;
  if (scope == InstanceScope::User)
    return false;
  if (uid == 0)
    return true;
  std::string name = PamLogin::accountName(uid);
  return !name.empty() && PamLogin::isPermitted(name, LoginPolicy{kPrinterAdministratorsGroup});
}

bool SingleInstance::acquire(std::string *error)
{
  // Calling again while holding the lock returns true without touching the folder.
  if (m_lockFd >= 0)
    return true;
  std::string folder = this->folder(error);
  if (folder.empty())
    return false;
  std::string path = folder + "/" + kLockName;
  // O_NOFOLLOW refuses a symbolic link at the lock's path.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
  {
    if (error)
      *error = "can't open " + path + ": " + strerror(errno);
    return false;
  }
  // LOCK_NB fails at once when another process holds the lock. The lock lasts while fd stays open,
  // so m_lockFd is what makes this the instance.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
  {
    if (error)
      *error = kAnotherInstanceText;
    close(fd);
    return false;
  }
  m_lockFd = fd;
  // The socket path is set only here, which is why serve requires acquire first.
  m_socketPath = folder + "/" + kSocketName;
  return true;
}

bool SingleInstance::acquireWhenFree(std::string *error)
{
  // A runtime folder that can't be used does not come free by waiting.
  if (folder(error).empty())
    return false;
  // Each round pings with an empty request. If an instance answers, waiting cannot help, so false
  // returns with acquire's kAnotherInstanceText in error. Rounds are 100 ms apart, about 100 tries
  // within 10 s.
  auto deadline = Clock::now() + kInstanceLockPatience;
  for (;;)
  {
    if (acquire(error))
      return true;
    if (send({}, m_scope) || Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::serve(Handler handler, std::string *error)
{
  // serve needs the lock and runs once; a second call returns false without setting error.
  if (m_lockFd < 0 || m_listenFd >= 0)
    return false;
  struct sockaddr_un address;
  if (!socketAddress(m_socketPath, address))
  {
    if (error)
      *error = "socket path too long: " + m_socketPath;
    return false;
  }
  // Holding the lock, a socket file left behind by an instance that died is stale.
  unlink(m_socketPath.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The wake pipe is made together with the socket; release writes a byte to it to end serveLoop's
  // poll. Up to 8 connections may queue while one is being served.
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
      listen(fd, 8) != 0 || pipe2(m_wakePipe, O_CLOEXEC) != 0)
  {
    if (error)
      *error = "can't listen on " + m_socketPath + ": " + strerror(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  // The system service's socket is open to all; serveLoop checks each peer.
  chmod(m_socketPath.c_str(), m_scope == InstanceScope::System ? 0666 : 0600);
  // Descriptor and handler are stored before the thread starts, because serveLoop reads them.
  m_listenFd = fd;
  m_handler = std::move(handler);
  m_thread = std::thread(&SingleInstance::serveLoop, this);
  return true;
}

void SingleInstance::release()
{
  // The thread is woken and joined first, so it is no longer polling the descriptors closed below.
  if (m_thread.joinable())
  {
    char wake = 1;
    if (write(m_wakePipe[1], &wake, 1) < 0)
      log_write(M_ERROR_LEVEL, "Instance socket: can't wake its thread\n");
    m_thread.join();
  }
  for (int *fd : {&m_listenFd, &m_wakePipe[0], &m_wakePipe[1]})
    if (*fd >= 0)
    {
      close(*fd);
      *fd = -1;
    }
  if (m_lockFd >= 0)
  {
    // The socket file is removed while the lock is still held, so it cannot belong to a newer
    // instance. A second release finds every descriptor at -1 and does nothing.
    unlink(m_socketPath.c_str());
    close(m_lockFd);
    m_lockFd = -1;
  }
}

void SingleInstance::serveLoop()
{
  // A crash on this thread (a stack overflow too) still leaves its dump.
  CrashSignalStack crashStack;
  for (;;)
  {
    struct pollfd pfds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    // With no timeout, poll waits for a connection or the wake byte. A wake byte ends the loop
    // even when a connection is also pending.
    int ready = poll(pfds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || (pfds[1].revents & POLLIN))
      return;
    int peer = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
    {
      // Out of descriptors or the like: wait a moment rather than spin.
      poll(nullptr, 0, 100);
      continue;
    }
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    // When getsockopt fails, credentials.uid stays 0 but allowed is false, so the log then shows
    // uid 0.
    bool allowed = getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                   peerAllowed(credentials.uid, m_scope);
    if (!allowed)
      log_write(M_ERROR_LEVEL, "Instance socket: refused a peer of another user (uid %u)\n",
                unsigned(credentials.uid));
    auto deadline = Clock::now() + kInstanceRequestTimeout;
    std::uint32_t count = 0;
    std::vector<std::string> arguments;
    // The request is read even from a refused peer, so it finishes sending before it gets the
    // refusal. A count over kInstanceArgumentsMax, a running total over kInstanceRequestMax
    // (checked before allocating), or the deadline makes it malformed. Three 30000-byte arguments
    // bring total to 90000 > 65536, so the third fails.
    bool ok = readAll(peer, &count, sizeof(count), deadline) && count <= kInstanceArgumentsMax;
    std::size_t total = 0;
    for (std::uint32_t i = 0; ok && i < count; i++)
    {
      std::uint32_t size = 0;
      ok = readAll(peer, &size, sizeof(size), deadline) && (total += size) <= kInstanceRequestMax;
      if (ok)
      {
        std::string argument(size, '\0');
        ok = readAll(peer, argument.data(), size, deadline);
        arguments.push_back(std::move(argument));
      }
    }
    InstanceReply reply;
    // A refused peer is told why, after its request, rather than finding the connection
    // closed.
    if (!allowed)
      reply =
          InstanceReply{1, m_scope == InstanceScope::System
                               ? std::string("velmora: only root and the members of the "
                                             "group ") +
                                     kPrinterAdministratorsGroup + " may use the system service\n"
                               : std::string("velmora: this Velmora belongs to another user\n")};
    else if (ok && !arguments.empty())
      reply = m_handler(arguments);
    else if (ok)
      reply = InstanceReply{0, ""}; // asked only whether this instance answers
    else
      reply = InstanceReply{2, "velmora: malformed request\n"};
    // Cut to the same bound send accepts, so a long answer arrives shortened rather than rejected
    // by the sender.
    if (reply.text.size() > kInstanceReplyMax)
      reply.text.resize(kInstanceReplyMax);
    std::int32_t status = reply.status;
    if (!writeAll(peer, &status, sizeof(status)) || !writeText(peer, reply.text))
      log_write(M_ERROR_LEVEL, "Instance socket: the answer could not be sent\n");
    // One request per connection; closing after the answer tells the peer nothing more follows.
    close(peer);
  }
}

std::optional<InstanceReply> SingleInstance::send(const std::vector<std::string> &arguments,
                                                  InstanceScope scope)
{
  // No error text is kept. nullopt covers an unusable folder, no listener, a short write, a wait
  // past kInstanceReplyTimeout, and a length over kInstanceReplyMax.
  std::string folder = scope == InstanceScope::System ? systemRuntimeFolder() : runtimeFolder();
  struct sockaddr_un address;
  if (folder.empty() || !socketAddress(folder + "/" + kSocketName, address))
    return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
  {
    close(fd);
    return std::nullopt;
  }
  // An empty argument list sends count 0, which serveLoop answers with status 0 and empty text.
  std::uint32_t count = std::uint32_t(arguments.size());
  bool ok = writeAll(fd, &count, sizeof(count));
  for (const std::string &argument : arguments)
    ok = ok && writeText(fd, argument);
  InstanceReply reply;
  std::int32_t status = 0;
  std::uint32_t length = 0;
  // The reply deadline starts only after every argument has been written.
  auto deadline = Clock::now() + kInstanceReplyTimeout;
  ok = ok && readAll(fd, &status, sizeof(status), deadline) &&
       readAll(fd, &length, sizeof(length), deadline) && length <= kInstanceReplyMax;
  if (ok)
  {
    reply.status = status;
    reply.text.resize(length);
    ok = readAll(fd, reply.text.data(), length, deadline);
  }
  close(fd);
  if (!ok)
    return std::nullopt;
  return reply;
}

} // namespace velmora
