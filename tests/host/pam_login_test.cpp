// Sign-in through PAM (pam_wrapper's pam_matrix as the accounts), who may sign in, the
// credentials field and the slowdown of failures.
#include "host/pam_login.h"
#include "tests/support/test_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <thread>
#include <vector>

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

// PAM is never asked about an account that may not sign in, so its password is never
// checked; and every failure lasts the same time, whatever made it fail.
TEST_F(PamLoginTest, APasswordIsCheckedOnlyForAccountsThatMaySignIn)
{
  std::filesystem::remove(VELMORA_PAM_ASKED_LOG);
  test::writeTestAccounts(dir_, {{user_, "right horse"}, {"daemon", "daemon's secret"}},
                          "velmora-asked");
  PamLogin login("velmora-asked");
  struct Case
  {
    std::string user, password, group;
    bool ok, asked;
  } cases[] = {
      {"daemon", "daemon's secret", "", false, false},
      {"daemon", "wrong", "", false, false},
      {"nobody-here", "x", "", false, false},
      {"daemon", "daemon's secret", "no-such-group-velmora", false, false},
      {user_, "wrong horse", "", false, true},
      {user_, "right horse", "", true, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.user + " / " + c.password + " / group '" + c.group + "'");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(login.check(c.user, c.password, LoginPolicy{c.group}), c.ok);
    if (!c.ok)
      EXPECT_GE(std::chrono::steady_clock::now() - started, kLoginFailureTime);
  }
  std::ifstream asked(VELMORA_PAM_ASKED_LOG);
  std::string text((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty()) << "pam_exec wrote nothing: is " << VELMORA_PAM_ASKED_LOG
                             << " writable?";
  EXPECT_EQ(text.find("daemon"), std::string::npos) << text;
  EXPECT_EQ(text.find("nobody-here"), std::string::npos) << text;
  EXPECT_NE(text.find(user_), std::string::npos) << text;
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

// Attempts sent at once: one check at a time, each after the delay of the failures before it,
// and those beyond the waiting places refused at once (per address, and per user name from
// many addresses).
TEST(LoginThrottleTest, AttemptsSentAtOnceWaitTheirTurnOrAreRefused)
{
  struct Case
  {
    const char *name;
    bool manyAddresses;
    int places; // checks that get a turn: the one checking and those that may wait
  } cases[] = {
      {"one address", false, 1 + kLoginWaitingPerAddress},
      {"one user from many addresses", true, 1 + kLoginWaitingPerUser},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle;
    const int attempts = c.places + 4;
    std::atomic<int> checking{0}, mostAtOnce{0}, busy{0}, refused{0};
    std::atomic<bool> release{false};
    std::mutex timesLock;
    std::vector<std::pair<std::chrono::steady_clock::time_point,
                          std::chrono::steady_clock::time_point>>
        times; // start and end of each check
    auto check = [&] {
      auto start = std::chrono::steady_clock::now();
      int now = ++checking;
      for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);)
      {}
      // The first check holds its turn until every attempt has arrived.
      for (int i = 0; i < 1000 && !release; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --checking;
      std::lock_guard<std::mutex> lock(timesLock);
      times.emplace_back(start, std::chrono::steady_clock::now());
      return false;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < attempts; i++)
      threads.emplace_back([&, i] {
        std::string address = c.manyAddresses ? "192.0.2." + std::to_string(i) : "192.0.2.1";
        LoginResult result = throttle.attempt(address, "owner", check);
        (result == LoginResult::Busy ? busy : refused)++;
      });
    for (int i = 0; i < 1000 && busy < attempts - c.places; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release = true;
    for (std::thread &thread : threads)
      thread.join();
    EXPECT_EQ(busy, attempts - c.places);
    EXPECT_EQ(refused, c.places);
    EXPECT_EQ(mostAtOnce, 1);
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); i++)
      EXPECT_GE(times[i].first - times[i - 1].second, kLoginDelayFirst * (1 << (i - 1)))
          << "check " << i;
  }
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
