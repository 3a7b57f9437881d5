// Sign-in through PAM (pam_wrapper's pam_matrix as the accounts), who may sign in, the
// credentials field and the slowdown of failures.
#include "host/pam_login.h"
#include "tests/support/test_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <pwd.h>

namespace velmora {
namespace {

class PamLoginTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(test::underPamWrapper()) << "run through CTest, which preloads pam_wrapper";
    dir_ = std::filesystem::temp_directory_path() / ("velmora-pam-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    user_ = test::currentUserName();
    ASSERT_FALSE(user_.empty());
    // "daemon" is an account of every Debian system, and a member of its own group only.
    test::writeTestAccounts(dir_, {{user_, "right horse"}, {"daemon", "daemon's secret"}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string user_;
};

TEST_F(PamLoginTest, OnlyTheRightPasswordOfAPermittedAccountSignsIn)
{
  PamLogin login;
  struct Case
  {
    std::string user, password, group;
    bool ok;
  } cases[] = {
      {user_, "right horse", "", true},
      {user_, "wrong horse", "", false},
      {user_, "", "", false},
      {"nobody-here", "right horse", "", false},
      // A right password of another account: only when the owner named its group.
      {"daemon", "daemon's secret", "", false},
      {"daemon", "daemon's secret", "daemon", true},
      {"daemon", "daemon's secret", "no-such-group-velmora", false},
      {user_, std::string(kLoginFieldMax + 1, 'x'), "", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(login.check(c.user, c.password, LoginPolicy{c.group}), c.ok)
        << c.user << " / group '" << c.group << "'";
}

TEST(BasicCredentials, SplitIntoUserAndPassword)
{
  struct Case
  {
    const char *field;
    bool ok;
    const char *user, *password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic   dXNlcjpwYTpzcw==", true, "user", "pa:ss"}, // "user:pa:ss"
      {"Basic OnBhc3M=", false, "", ""},                   // ":pass": no user
      {"Basic dXNlcg==", false, "", ""},                   // "user": no colon
      {"Basic dXNl*jpwYXNz", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic dXNlcjpw=YXNz", false, "", ""},
      {"Basic dXNlcgA6cGFzcw==", false, "", ""}, // "user\0:pass"
      {"", false, "", ""},
  };
  for (const Case &c : cases)
  {
    std::string user, password;
    EXPECT_EQ(parseBasicCredentials(c.field, &user, &password), c.ok) << c.field;
    if (c.ok)
    {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(LoginThrottleTest, FailuresFromOneAddressWaitLongerUntilASuccess)
{
  LoginThrottle throttle;
  EXPECT_EQ(throttle.delayFor("192.0.2.1").count(), 0);
  throttle.recordFailure("192.0.2.1");
  EXPECT_EQ(throttle.delayFor("192.0.2.1"), kLoginDelayFirst);
  throttle.recordFailure("192.0.2.1");
  EXPECT_EQ(throttle.delayFor("192.0.2.1"), 2 * kLoginDelayFirst);
  for (int i = 0; i < 40; i++)
    throttle.recordFailure("192.0.2.1");
  EXPECT_EQ(throttle.delayFor("192.0.2.1"), kLoginDelayMax);
  // Another address is not slowed by them.
  EXPECT_EQ(throttle.delayFor("192.0.2.2").count(), 0);
  throttle.recordSuccess("192.0.2.1");
  EXPECT_EQ(throttle.delayFor("192.0.2.1").count(), 0);
}

TEST(LoginThrottleTest, RemembersABoundedNumberOfAddresses)
{
  LoginThrottle throttle;
  for (size_t i = 0; i < kLoginThrottleAddresses + 10; i++)
    throttle.recordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // The newest is remembered; the first went to make room.
  EXPECT_GT(throttle.delayFor("10.0.16.9").count(), 0);
  EXPECT_EQ(throttle.delayFor("10.0.0.0").count(), 0);
}

} // namespace
} // namespace velmora
