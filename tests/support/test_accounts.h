// Test accounts for sign-in through PAM without real ones: the test process runs under
// pam_wrapper (CMake's VELMORA_PAM_WRAPPER_ENV), whose "velmora" service asks pam_matrix, and
// pam_matrix reads the accounts from the file named by PAM_MATRIX_PASSWD, which this writes.
// Programs the test starts inherit the variables.
#ifndef VELMORA_TESTS_SUPPORT_TEST_ACCOUNTS_H
#define VELMORA_TESTS_SUPPORT_TEST_ACCOUNTS_H

#include "tests/support/files.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora::test {

// The account that runs the test (the one allowed to sign in by default).
inline std::string currentUserName()
{
  const passwd *entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "";
}

// True when the test runs under pam_wrapper (else sign-in would ask the real system).
inline bool underPamWrapper()
{
  const char *enabled = getenv("PAM_WRAPPER");
  const char *dir = getenv("PAM_WRAPPER_SERVICE_DIR");
  return enabled && std::string(enabled) == "1" && dir && *dir;
}

// Writes the accounts (user, password) for the PAM service (pam_matrix takes them for that
// service only) into a file in folder and points PAM_MATRIX_PASSWD at it; returns its path.
inline std::filesystem::path
writeTestAccounts(const std::filesystem::path &folder,
                  const std::vector<std::pair<std::string, std::string>> &accounts,
                  const std::string &service = "velmora")
{
  std::string lines;
  for (const auto &[user, password] : accounts)
    lines += user + ":" + password + ":" + service + "\n";
  std::filesystem::path file = folder / "passdb";
  writeFile(file, lines);
  setenv("PAM_MATRIX_PASSWD", file.c_str(), 1);
  return file;
}

} // namespace velmora::test

#endif
