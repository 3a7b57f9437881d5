// SingleInstance: one running Velmora per user. The first start holds a lock file in the
// user's runtime folder and answers on a Unix-domain socket beside it; a later start (the
// desktop program, the headless one, or a command such as "velmora add-folder") sends its
// arguments over that socket and prints the answer, so that the running service carries the
// command out at once.
//
// The runtime folder is $XDG_RUNTIME_DIR/velmora (when the socket's path fits), else
// velmora-run in the user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache), a place no
// other user can take first; it is created private (0700) and refused, with a reason that
// says what is wrong, unless it is a real folder owned by this user and closed to others.
// Only peers of the same user are served (SO_PEERCRED). The serving thread handles one
// connection at a time; the handler runs on it.
//
// The system service's instance (made with InstanceScope::System) lives in the runtime folder
// systemd makes for it (system_service.h), which must be its own and closed to writing by
// others; its socket is open to every local user, and serves root, the service's own account
// and the members of the printer administrators' group (checked by SO_PEERCRED).
#ifndef VELMORA_APP_CORE_SINGLE_INSTANCE_H
#define VELMORA_APP_CORE_SINGLE_INSTANCE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// Bounds of one request: its total size and its number of arguments.
inline constexpr std::size_t kInstanceRequestMax = 65536;
inline constexpr std::size_t kInstanceArgumentsMax = 64;
// Bound of one answer's text.
inline constexpr std::size_t kInstanceReplyMax = 1048576;
// How long the serving side waits for a request to arrive whole.
inline constexpr std::chrono::seconds kInstanceRequestTimeout{5};
// How long a sender waits for the answer (adding a printer asks the CUPS scheduler).
inline constexpr std::chrono::seconds kInstanceReplyTimeout{120};
// How long a start waits for a lock held by a process that does not answer on the socket (a
// command working on the files, or an instance still starting) before it gives up.
inline constexpr std::chrono::seconds kInstanceLockPatience{10};

// acquire's reason when another process holds the lock.
inline constexpr char kAnotherInstanceText[] = "another Velmora is running";

struct InstanceReply
{
  int status = 0;   // the command's exit status
  std::string text; // what it prints
};

// Whose instance: the user's (one per user) or the system service's.
enum class InstanceScope
{
  User,
  System
};

class SingleInstance
{
public:
  using Handler = std::function<InstanceReply(const std::vector<std::string> &arguments)>;

  explicit SingleInstance(InstanceScope scope = InstanceScope::User) : m_scope(scope) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance &) = delete;
  SingleInstance &operator=(const SingleInstance &) = delete;

  // The user's runtime folder for Velmora, created when missing; empty when it can't be made
  // safe (with the reason in error).
  static std::string runtimeFolder(std::string *error = nullptr);
  // The system service's runtime folder when it is safe to use (owned by the account that
  // runs the service, or checked by this process when it is that account); empty with the
  // reason otherwise.
  static std::string systemRuntimeFolder(std::string *error = nullptr);
  // Takes the instance lock. True when this process is now the running instance.
  bool acquire(std::string *error = nullptr);
  // As acquire, but while the holder of the lock does not answer on the socket (it is
  // working on the files, or still starting) tries again, at most kInstanceLockPatience.
  // False at once when a running instance answers or the runtime folder can't be used.
  bool acquireWhenFree(std::string *error = nullptr);
  // Starts answering on the socket (after acquire). False when the socket can't be made.
  bool serve(Handler handler, std::string *error = nullptr);
  // Stops answering and gives the lock up.
  void release();

  // Sends arguments to the running instance. nullopt when none answers. No arguments ask
  // only whether one answers.
  static std::optional<InstanceReply> send(const std::vector<std::string> &arguments,
                                           InstanceScope scope = InstanceScope::User);
  // True when a peer of uid may send commands to an instance of scope run by this process.
  static bool peerAllowed(uid_t uid, InstanceScope scope);

private:
  void serveLoop();
  std::string folder(std::string *error) const;

  InstanceScope m_scope;
  int m_lockFd = -1;
  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
  std::string m_socketPath;
  Handler m_handler;
  std::thread m_thread;
};

} // namespace velmora

#endif
