/*
 * Makes random hex tokens and keeps two tables under one mutex: signed-in sessions by id and
 * one-time sign-in links by token. open, find, count, issueLink and redeemLink first sweep out
 * expired entries, and a table that is still full then loses its oldest entry before a new one
 * goes in. Time comes from now(), the steady clock plus a test skew, so advanceClockForTest moves
 * expiry in both tables.
 */
#include "app/web/web_sessions.h"

#include "text/hex_text.h"

#include <cerrno>
#include <sys/random.h>

namespace velmora::web {

std::string randomToken()
{
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  // getrandom gives up to 256 bytes at once; a signal may cut it short.
  for (int attempt = 0; attempt < 8 && have < sizeof bytes; attempt++)
  {
    ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    // A zero return uses up an attempt without progress; EINTR is retried, and any other error
    // stops the loop.
    if (got > 0)
      have += std::size_t(got);
    else if (got < 0 && errno != EINTR)
      break;
  }
  // A partial token is never returned: open and issueLink see "" and refuse.
  if (have < sizeof bytes)
    return "";
  std::string text;
  for (unsigned char byte : bytes)
    append_hex(text, byte, true);
  return text;
}

namespace {

// Makes room in a full map: erases the entry whose time (the member stamp) is the earliest,
// the least recently used session or the oldest sign-in link.
template <typename Map, typename Entry, typename Time>
void eraseOldest(Map &map, Time Entry::*stamp)
{
  // Only a strictly earlier stamp replaces the pick, so on ties the first entry in key order goes.
  // On an empty map begin equals end and nothing is erased.
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->second.*stamp < oldest->second.*stamp)
      oldest = it;
  if (oldest != map.end())
    map.erase(oldest);
}

} // namespace

SessionStore::Clock::time_point SessionStore::now() const
{
  return Clock::now() + m_skew;
}

void SessionStore::dropEndedLocked()
{
  // The time is read once for the whole sweep; an entry exactly kSessionIdle old is dropped (>=).
  Clock::time_point current = now();
  for (auto it = m_sessions.begin(); it != m_sessions.end();)
    it = current - it->second.lastUse >= kSessionIdle ? m_sessions.erase(it) : std::next(it);
  for (auto it = m_links.begin(); it != m_links.end();)
    it = current - it->second.issued >= kSignInLinkLifetime ? m_links.erase(it) : std::next(it);
}

std::optional<Session> SessionStore::open(const std::string &user, bool onThisMachine)
{
  // Both tokens are drawn before the lock is taken, so getrandom never runs while the lock is
  // held.
  Session session{randomToken(), randomToken(), user, {}, onThisMachine};
  if (session.id.empty() || session.token.empty())
    return std::nullopt;
  std::lock_guard<std::mutex> lock(m_lock);
  dropEndedLocked();
  // Once the sweep is done, a still-full table gives up its least recently used session, so the
  // table never exceeds kSessionsMax.
  if (m_sessions.size() >= kSessionsMax)
  {
    eraseOldest(m_sessions, &Session::lastUse);
  }
  session.lastUse = now();
  m_sessions[session.id] = session;
  return session;
}

std::optional<Session> SessionStore::find(const std::string &id)
{
  std::lock_guard<std::mutex> lock(m_lock);
  dropEndedLocked();
  auto found = m_sessions.find(id);
  // The empty id is refused even though open never stores one, because it refuses empty tokens.
  if (id.empty() || found == m_sessions.end())
    return std::nullopt;
  // Each request resets the idle end; the caller gets a copy, and changing it leaves the table as
  // it is.
  found->second.lastUse = now();
  return found->second;
}

void SessionStore::end(const std::string &id)
{
  std::lock_guard<std::mutex> lock(m_lock);
  // end does not sweep, and erasing an unknown id does nothing.
  m_sessions.erase(id);
}

std::size_t SessionStore::count()
{
  std::lock_guard<std::mutex> lock(m_lock);
  dropEndedLocked();
  return m_sessions.size();
}

std::string SessionStore::issueLink(const std::string &user)
{
  std::string token = randomToken();
  if (token.empty())
    return "";
  std::lock_guard<std::mutex> lock(m_lock);
  dropEndedLocked();
  if (m_links.size() >= kSignInLinksMax)
  {
    eraseOldest(m_links, &Link::issued);
  }
  m_links[token] = Link{user, now()};
  return token;
}

std::optional<std::string> SessionStore::redeemLink(const std::string &token)
{
  std::lock_guard<std::mutex> lock(m_lock);
  dropEndedLocked();
  auto found = m_links.find(token);
  if (token.empty() || found == m_links.end())
    return std::nullopt;
  std::string user = found->second.user;
  // Erased before returning, so a second redeem fails; a link 120 s old or older was already swept
  // out above.
  m_links.erase(found);
  return user;
}

void SessionStore::advanceClockForTest(std::chrono::seconds by)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_skew += by;
}

} // namespace velmora::web
