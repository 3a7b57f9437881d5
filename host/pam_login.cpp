// Sign-in through PAM, who may sign in, and the per-address slowdown (see pam_login.h).
#include "host/pam_login.h"

#include "diagnostics/log.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <security/pam_appl.h>

#include "diagnostics/log.h"

namespace velmora {

namespace {

struct Conversation
{
  // The user and password pointers are borrowed from the caller's strings, which must outlive the
  // pam_start to pam_end span that check keeps them in.
  const char *user;
  const char *password;
};

// Answers PAM's prompts: the password for prompts that hide their echo, the user name for
// the others; messages are not shown to anyone.
int converse(int count, const struct pam_message **messages, struct pam_response **responses,
             void *data)
{
  // PAM may ask several questions in one call; counts outside 1..PAM_MAX_NUM_MSG are refused
  // before any allocation.
  if (count <= 0 || count > PAM_MAX_NUM_MSG)
    return PAM_CONV_ERR;
  auto *conversation = static_cast<Conversation *>(data);
  // calloc zeroes each answer, so messages that are neither kind of prompt keep a null resp. The
  // whole array is handed to PAM, which frees it and each resp.
  auto *answers = static_cast<pam_response *>(calloc((size_t)count, sizeof(pam_response)));
  if (!answers)
    return PAM_BUF_ERR;
  for (int i = 0; i < count; i++)
  {
    const char *text = nullptr;
    switch (messages[i]->msg_style)
    {
    case PAM_PROMPT_ECHO_OFF: text = conversation->password; break;
    case PAM_PROMPT_ECHO_ON: text = conversation->user; break;
    default: break;
    }
    // A failed strdup frees every answer made so far and the array, so nothing leaks when
    // PAM_BUF_ERR is returned.
    if (text && !(answers[i].resp = strdup(text)))
    {
      for (int j = 0; j < i; j++)
        free(answers[j].resp);
      free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// The user and group ids of the account named user; false when there is none.
bool accountIds(const std::string &user, uid_t *uid, gid_t *gid)
{
  // getpwnam_r fills this buffer with the entry's strings. An entry needing more than 16384 bytes
  // makes the call fail, which reads as "no such account".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (user.empty() || getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      !found)
    return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

// True when user belongs to group, as its primary group or a listed member.
bool inGroup(const std::string &user, const std::string &group)
{
  std::vector<char> buffer(65536);
  struct group entry
  {};
  struct group *found = nullptr;
  if (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  // gr_mem lists only supplementary members. A user whose primary group is this group is found
  // only by the gid comparison after the loop.
  for (char **member = found->gr_mem; member && *member; member++)
    if (user == *member)
      return true;
  uid_t uid;
  gid_t gid;
  return accountIds(user, &uid, &gid) && gid == found->gr_gid;
}

// PAM's own delay after a failure, replaced by the fixed time every failed check takes.
void noFailDelay(int, unsigned, void *)
{}

// Doubles from kLoginDelayFirst and caps at kLoginDelayMax: 1 failure gives 500 ms, 2 give 1000, 3
// give 2000, 4 give 4000, and 5 or more give 8000. The loop stops early once the cap is reached,
// so a large count cannot overflow the doubling.
std::chrono::milliseconds delayAfter(int failures)
{
  if (failures == 0)
    return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = kLoginDelayFirst;
  for (int i = 1; i < failures && delay < kLoginDelayMax; i++)
    delay *= 2;
  return delay < kLoginDelayMax ? delay : kLoginDelayMax;
}

int decodeBase64Char(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

PamLogin::PamLogin(std::string service) : m_service(std::move(service))
{}

std::string PamLogin::processUser()
{
  return accountName(geteuid());
}

bool PamLogin::accountUid(const std::string &user, uid_t *uid)
{
  gid_t gid;
  return accountIds(user, uid, &gid);
}

std::string PamLogin::accountName(uid_t uid)
{
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return {};
  return found->pw_name;
}

bool PamLogin::isPermitted(const std::string &user, const LoginPolicy &policy)
{
  if (user.empty())
    return false;
  // The running account is always permitted, even when no group is named.
  if (user == processUser())
    return true;
  return !policy.group.empty() && inGroup(user, policy.group);
}

bool PamLogin::check(const std::string &user, const std::string &password,
                     const LoginPolicy &policy) const
{
  auto started = std::chrono::steady_clock::now();
  bool ok = false;
  // Who may sign in is decided before any password is checked.
  bool permitted = !user.empty() && isPermitted(user, policy);
  // An empty password, an over-long field or an embedded NUL skips PAM entirely. The NUL check
  // matters because c_str() would cut the string short for PAM.
  if (permitted && !password.empty() && user.size() <= kLoginFieldMax &&
      password.size() <= kLoginFieldMax && user.find('\0') == std::string::npos &&
      password.find('\0') == std::string::npos)
  {
    Conversation conversation{user.c_str(), password.c_str()};
    pam_conv conv{converse, &conversation};
    pam_handle_t *handle = nullptr;
    int status = pam_start(m_service.c_str(), user.c_str(), &conv, &handle);
    if (status == PAM_SUCCESS)
    {
      // PAM_FAIL_DELAY takes the callback as a const void pointer, hence the cast. Installing a
      // do-nothing delay leaves the timing to the sleep below.
      void (*delay)(int, unsigned, void *) = noFailDelay;
      status = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void *>(delay));
    }
    if (status == PAM_SUCCESS)
      status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
      status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // pam_end runs whenever pam_start produced a handle, even after a later step failed, and
    // receives the last status.
    if (handle)
      pam_end(handle, status);
    ok = status == PAM_SUCCESS;
  }
  if (!ok && !user.empty() && !permitted)
    log_write(M_ERROR_LEVEL, "Sign-in refused: %s may not use Velmora\n", user.c_str());
  // A failure takes the same time whichever way it failed.
  if (!ok)
    std::this_thread::sleep_until(started + kLoginFailureTime);
  return ok;
}

LoginResult LoginThrottle::attempt(const std::string &address, const std::string &user,
                                   const std::function<bool()> &check)
{
  std::unique_lock<std::mutex> lock(m_lock);
  Entry &from = entryLocked(m_entries, address);
  Entry &as = entryLocked(m_users, user);
  // The limits are tested before any counter is raised, so a Busy attempt leaves no trace in
  // either table.
  if (m_waiting >= kLoginWaitingMax || from.waiting >= kLoginWaitingPerAddress ||
      as.waiting >= kLoginWaitingPerUser)
    return LoginResult::Busy;
  // Waiting entries are never evicted, so the references stay good while this one waits.
  from.waiting++;
  as.waiting++;
  m_waiting++;
  for (;;)
  {
    // Only one check runs at a time per address and per user name. The wait is released by the
    // notify_all after any check ends, and the loop then re-tests every condition.
    if (from.checking || as.checking)
    {
      m_turn.wait(lock);
      continue;
    }
    // The later of the two ready times wins. For example, an address with 3 failures (2000 ms) and
    // a user with 1 (500 ms) both ending at time T means waiting until T plus 2000 ms.
    Clock::time_point ready = std::max(readyAt(from), readyAt(as));
    if (Clock::now() >= ready)
      break;
    m_turn.wait_until(lock, ready);
  }
  from.waiting--;
  as.waiting--;
  m_waiting--;
  // The entries are marked as checking before the lock is dropped, so no other attempt for this
  // address or user can start during check. Meanwhile attempts for other keys proceed, because
  // check runs unlocked.
  from.checking = as.checking = true;
  lock.unlock();
  bool ok = check();
  lock.lock();
  from.checking = as.checking = false;
  // recordLocked looks the key up again through entryLocked. Because checking is now false, a full
  // table could in principle evict and re-create these entries at this point.
  recordLocked(m_entries, address, ok);
  recordLocked(m_users, user, ok);
  m_turn.notify_all();
  return ok ? LoginResult::Accepted : LoginResult::Refused;
}

LoginThrottle::Entry &LoginThrottle::entryLocked(Table &table, const std::string &key)
{
  auto found = table.find(key);
  if (found != table.end())
    return found->second;
  // Only entries that are neither checking nor waiting are eligible for eviction. If every entry
  // is busy, none is removed and the new key is still added.
  if (table.size() >= kLoginThrottleAddresses)
  {
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it)
      if (!it->second.checking && it->second.waiting == 0 &&
          (oldest == table.end() || it->second.last < oldest->second.last))
        oldest = it;
    if (oldest != table.end())
      table.erase(oldest);
  }
  return table[key];
}

LoginThrottle::Clock::time_point LoginThrottle::readyAt(const Entry &entry)
{
  return entry.last + delayAfter(entry.failures);
}

void LoginThrottle::recordLocked(Table &table, const std::string &key, bool ok)
{
  Entry &entry = entryLocked(table, key);
  auto now = Clock::now();
  // A success, or a gap longer than kLoginFailureMemory since the last check, starts the count
  // over. Consequently a failure after a long pause counts as 1.
  if (ok || now - entry.last > kLoginFailureMemory)
    entry.failures = 0;
  // The count stops at 64, which is far past what the delay cap needs, so the int cannot grow
  // without bound.
  if (!ok && entry.failures < 64)
    entry.failures++;
  entry.last = now;
}

std::chrono::milliseconds LoginThrottle::delayFor(const std::string &address)
{
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_entries.find(address);
  // Once kLoginFailureMemory has passed since the last check, the stored failures are ignored
  // here. The entry itself stays until eviction or the next record.
  if (it == m_entries.end() || Clock::now() - it->second.last > kLoginFailureMemory)
    return std::chrono::milliseconds(0);
  return delayAfter(it->second.failures);
}

// These two methods update only the address table, not the user-name table.
void LoginThrottle::recordFailure(const std::string &address)
{
  std::lock_guard<std::mutex> lock(m_lock);
  recordLocked(m_entries, address, false);
}

void LoginThrottle::recordSuccess(const std::string &address)
{
  std::lock_guard<std::mutex> lock(m_lock);
  recordLocked(m_entries, address, true);
}

bool parseBasicCredentials(const std::string &field, std::string *user, std::string *password)
{
  if (field.size() < 6 || strncasecmp(field.c_str(), "Basic ", 6))
    return false;
  size_t start = field.find_first_not_of(' ', 6);
  if (start == std::string::npos)
    return false;
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  size_t i = start;
  // Each character adds 6 bits, and a byte is emitted once 8 are available. For example, "dTpw"
  // gives 29, 19, 41 and 48, which decode to "u:p" and then split into user "u" and password "p".
  for (; i < field.size() && field[i] != '='; i++)
  {
    int value = decodeBase64Char(field[i]);
    if (value < 0)
      return false;
    bits = (bits << 6) | (unsigned)value;
    count += 6;
    if (count >= 8)
    {
      count -= 8;
      decoded.push_back((char)((bits >> count) & 0xff));
    }
  }
  // After the first '=', only further '=' characters may follow.
  for (; i < field.size(); i++)
    if (field[i] != '=')
      return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos)
    return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  // An empty user is refused, but an empty password passes here and is left to PamLogin::check to
  // refuse.
  return !user->empty() && user->size() <= kLoginFieldMax && password->size() <= kLoginFieldMax;
}

} // namespace velmora
