// The web administration's signed-in sessions and one-time sign-in links.
//
// A session is a random 256-bit id (the cookie) with its own random form token and the user
// who signed in; it ends after kSessionIdle without a request, at sign-out, or when
// kSessionsMax are open and a new one needs the place of the one used longest ago. A sign-in
// link token opens one session, once, within kSignInLinkLifetime.
//
// Threads: any connection thread and the command thread; m_lock guards both tables.
#ifndef VELMORA_APP_WEB_WEB_SESSIONS_H
#define VELMORA_APP_WEB_WEB_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::web {

// Sessions open at once.
inline constexpr std::size_t kSessionsMax = 32;
// A session unused this long has ended.
inline constexpr std::chrono::minutes kSessionIdle{60};
// Sign-in link tokens waiting at once (a new one past it replaces the oldest).
inline constexpr std::size_t kSignInLinksMax = 8;
// A sign-in link is taken within this time or never.
inline constexpr std::chrono::seconds kSignInLinkLifetime{120};
// Random bytes in a session id, a form token and a link token (256 bits).
inline constexpr std::size_t kTokenBytes = 32;

// kTokenBytes from getrandom as lowercase hex; "" when the system gives no randomness.
std::string randomToken();

struct Session
{
  std::string id;    // the cookie's value
  std::string token; // the token every form of this session carries
  std::string user;
  std::chrono::steady_clock::time_point lastUse;
  bool onThisMachine = false; // opened by a browser on this machine (see WebAdmin)
};

class SessionStore
{
public:
  using Clock = std::chrono::steady_clock;

  // Opens a session for user (from a browser on this machine or not); none when no random id
  // could be made.
  std::optional<Session> open(const std::string &user, bool onThisMachine = false);
  // The session of that id, marked used now; none when unknown or ended.
  std::optional<Session> find(const std::string &id);
  // Ends the session of that id (nothing when unknown).
  void end(const std::string &id);
  std::size_t count();

  // A new single-use sign-in link token for user; "" when no randomness.
  std::string issueLink(const std::string &user);
  // Takes a link token: the user it was issued for, once, while it lasts; none otherwise.
  std::optional<std::string> redeemLink(const std::string &token);

  // Moves this store's clock forward (tests of the idle end and the link lifetime).
  void advanceClockForTest(std::chrono::seconds by);

private:
  struct Link
  {
    std::string user;
    Clock::time_point issued;
  };
  Clock::time_point now() const; // expects m_lock
  void dropEndedLocked();

  std::mutex m_lock;
  std::map<std::string, Session> m_sessions; // by id; m_lock
  std::map<std::string, Link> m_links;       // by token; m_lock
  Clock::duration m_skew{};                  // m_lock
};

} // namespace velmora::web

#endif
