// Sign-in with a Linux account's own password, through PAM: the one check behind the web
// administration's sign-in and the printers that ask for a login. Velmora keeps no password
// of its own; the PAM service kPamService (/etc/pam.d/velmora, installed with the package and
// stacked on the system's common auth and account files) decides.
//
// Who may sign in: the account that runs Velmora, or, when the owner names a group, the
// members of that group (checked here, after PAM accepted the password).
//
// Failures are slowed down per peer address (LoginThrottle): each failure from an address
// doubles the wait before its next attempt is checked, up to kLoginDelayMax; a success clears
// it. Passwords are never logged, and no result tells whether the user name or the password
// was wrong.
//
// Threads: any thread (connection threads of the service). PamLogin keeps no state; one
// LoginThrottle is shared by all callers and guards its table with m_lock.
#ifndef VELMORA_HOST_PAM_LOGIN_H
#define VELMORA_HOST_PAM_LOGIN_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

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
// Addresses remembered at once; past it the oldest entry goes.
inline constexpr std::size_t kLoginThrottleAddresses = 4096;

// Who may sign in besides the account that runs Velmora: the members of `group` (empty: none).
struct LoginPolicy
{
  std::string group;
};

class PamLogin
{
public:
  explicit PamLogin(std::string service = kPamService);

  // True when PAM accepts the password of user (authentication and account checks) and user
  // is the account that runs Velmora or a member of policy.group.
  bool check(const std::string &user, const std::string &password,
             const LoginPolicy &policy = {}) const;

  // The name of the account that runs Velmora.
  static std::string processUser();
  // True when user may sign in under policy (ignores the password).
  static bool isPermitted(const std::string &user, const LoginPolicy &policy);

private:
  std::string m_service;
};

class LoginThrottle
{
public:
  // How long an attempt from address must wait before it is checked (zero for none).
  std::chrono::milliseconds delayFor(const std::string &address);
  // Records the outcome of a checked attempt from address.
  void recordFailure(const std::string &address);
  void recordSuccess(const std::string &address);

private:
  struct Entry
  {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex m_lock;
  std::map<std::string, Entry> m_entries; // m_lock
};

// Splits an HTTP Basic credentials field ("Basic <base64 of user:password>") into its user
// and password. False for any other scheme, bad base64, no colon or over-long parts.
bool parseBasicCredentials(const std::string &field, std::string *user, std::string *password);

} // namespace velmora

#endif
