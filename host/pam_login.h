// Sign-in with a Linux account's own password, through PAM: the one check behind the web
// administration's sign-in and the printers that ask for a login. Velmora keeps no password
// of its own; the PAM service kPamService (/etc/pam.d/velmora, installed with the package and
// stacked on the system's common auth and account files) decides.
//
// Who may sign in: the account that runs Velmora, or, when the owner names a group, the
// members of that group. That is decided first: PAM never sees the password of an account
// that may not sign in, so nobody can test the password of any other account of the machine.
// Every failed check lasts kLoginFailureTime however it failed (PAM's own delay after a wrong
// password is replaced by this one), so neither the answer nor its time tells a refused
// account from a wrong password.
//
// Failures are slowed down per peer address and per user name (LoginThrottle): attempts wait
// their turn, one check at a time per address and per user name, each starting no sooner than
// the delay after the last check ended; each failure doubles that delay, up to kLoginDelayMax;
// a success clears it. Attempts beyond kLoginWaitingPerAddress (per address),
// kLoginWaitingPerUser (per user name, from every address) or kLoginWaitingMax (in all) are
// refused at once (LoginResult::Busy). Passwords are never logged, and no result tells whether
// the user name or the password was wrong.
//
// Threads: any thread (connection threads of the service). PamLogin keeps no state; one
// LoginThrottle is shared by all callers and guards its tables with m_lock.
#ifndef VELMORA_HOST_PAM_LOGIN_H
#define VELMORA_HOST_PAM_LOGIN_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace velmora {

// The PAM service every sign-in goes through.
inline constexpr const char *kPamService = "velmora";
// Longest user name and password taken (longer ones fail without asking PAM).
inline constexpr std::size_t kLoginFieldMax = 256;
// The wait after the first failure from an address, and the most it grows to.
inline constexpr std::chrono::milliseconds kLoginDelayFirst{500};
inline constexpr std::chrono::milliseconds kLoginDelayMax{8000};
// A failure older than this no longer counts.
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
// Addresses (and, apart from them, user names) remembered at once; past it the oldest idle
// entry goes.
inline constexpr std::size_t kLoginThrottleAddresses = 4096;
// Every failed check lasts this long (pam_unix's own delay after a wrong password).
inline constexpr std::chrono::milliseconds kLoginFailureTime{2000};
// Attempts that may wait for their turn behind the one being checked: from one address, for
// one user name (from all addresses), and in all. Past them an attempt is refused at once.
inline constexpr int kLoginWaitingPerAddress = 2;
inline constexpr int kLoginWaitingPerUser = 4;
inline constexpr int kLoginWaitingMax = 64;

// The outcome of a sign-in attempt: accepted, refused (wrong or not permitted), or not
// checked because too many attempts wait already (answer 503 or 429 at once).
enum class LoginResult
{
  Accepted,
  Refused,
  Busy,
};

// Who may sign in besides the account that runs Velmora: the members of `group` (empty: none).
struct LoginPolicy
{
  std::string group;
};

class PamLogin
{
public:
  explicit PamLogin(std::string service = kPamService);

  // True when user is the account that runs Velmora or a member of policy.group, and PAM
  // accepts its password (authentication and account checks). False otherwise, never sooner
  // than kLoginFailureTime after the call; the password of a user that may not sign in is
  // not given to PAM.
  bool check(const std::string &user, const std::string &password,
             const LoginPolicy &policy = {}) const;

  // The name of the account that runs Velmora.
  static std::string processUser();
  // True when user may sign in under policy (ignores the password).
  static bool isPermitted(const std::string &user, const LoginPolicy &policy);
  // The user id of the account named user; false when there is none.
  static bool accountUid(const std::string &user, uid_t *uid);
  // The name of the account with user id uid; "" when there is none.
  static std::string accountName(uid_t uid);

private:
  std::string m_service;
};

class LoginThrottle
{
public:
  // Waits for the turn of an attempt from address for user (see above), runs check and
  // records its outcome for both; Busy, without running check, when too many wait already.
  LoginResult attempt(const std::string &address, const std::string &user,
                      const std::function<bool()> &check);

  // The delay after the last check from address before its next one (zero for none).
  std::chrono::milliseconds delayFor(const std::string &address);
  // Records the outcome of a checked attempt from address.
  void recordFailure(const std::string &address);
  void recordSuccess(const std::string &address);

private:
  using Clock = std::chrono::steady_clock;
  struct Entry
  {
    int failures = 0;
    Clock::time_point last; // when the last check ended
    bool checking = false;  // a check is in progress
    int waiting = 0;        // attempts waiting for their turn
  };
  using Table = std::map<std::string, Entry>;
  // The entry of key, made (evicting the oldest idle one when full) when missing. Expects m_lock.
  static Entry &entryLocked(Table &table, const std::string &key);
  static Clock::time_point readyAt(const Entry &entry);
  static void recordLocked(Table &table, const std::string &key, bool ok);

  std::mutex m_lock;
  std::condition_variable m_turn; // a check ended
  Table m_entries;                // by address; m_lock
  Table m_users;                  // by user name; m_lock
  int m_waiting = 0;              // m_lock
};

// Splits an HTTP Basic credentials field ("Basic <base64 of user:password>") into its user
// and password. False for any other scheme, bad base64, no colon or over-long parts.
bool parseBasicCredentials(const std::string &field, std::string *user, std::string *password);

} // namespace velmora

#endif
