// The web administration's parts that hold its bounds: sessions end after an idle hour and
// never exceed their number, sign-in links work once and briefly, forms with broken encoding
// are refused; the profile's link tokens last their lifetime and stay within their number, and
// the profile's address names this machine whatever Host field a request forges.
#include "app/web/form_reader.h"
#include "app/web/web_profile.h"
#include "app/web/web_sessions.h"

#include <gtest/gtest.h>

using namespace velmora::web;
using namespace std::chrono_literals;

namespace {

TEST(Sessions, EndAfterAnIdleHourNotBefore)
{
  SessionStore store;
  std::optional<Session> session = store.open("alice");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id.size(), 2 * kTokenBytes);
  EXPECT_NE(session->id, session->token);
  store.advanceClockForTest(59min);
  ASSERT_TRUE(store.find(session->id)); // used: the hour starts again
  store.advanceClockForTest(59min);
  EXPECT_TRUE(store.find(session->id));
  store.advanceClockForTest(61min);
  EXPECT_FALSE(store.find(session->id));
}

TEST(Sessions, StayWithinTheirNumberDroppingTheLeastRecentlyUsed)
{
  SessionStore store;
  std::optional<Session> first = store.open("alice");
  std::optional<Session> second = store.open("alice");
  store.advanceClockForTest(1s);
  ASSERT_TRUE(store.find(first->id)); // first is now used later than second
  for (std::size_t i = 2; i < kSessionsMax + 1; i++)
  {
    store.advanceClockForTest(1s);
    ASSERT_TRUE(store.open("alice"));
  }
  EXPECT_EQ(store.count(), kSessionsMax);
  EXPECT_TRUE(store.find(first->id));
  EXPECT_FALSE(store.find(second->id));
  store.end(first->id);
  EXPECT_FALSE(store.find(first->id));
}

TEST(Sessions, SignInLinksWorkOnceAndExpire)
{
  SessionStore store;
  std::string once = store.issueLink("alice");
  std::string late = store.issueLink("alice");
  EXPECT_EQ(store.redeemLink(once), "alice");
  EXPECT_FALSE(store.redeemLink(once));
  store.advanceClockForTest(kSignInLinkLifetime);
  EXPECT_FALSE(store.redeemLink(late));
  EXPECT_FALSE(store.redeemLink(""));
}

TEST(FormReader, ReadsFieldsAndRefusesBrokenOnes)
{
  struct Case
  {
    const char *text;
    bool ok;
    const char *name, *value;
  };
  const Case cases[] = {
      {"a=1&b=x+y%21", true, "b", "x y!"},
      {"folder=%2Ftmp%2Fa%20b", true, "folder", "/tmp/a b"},
      {"a=%zz", false, "", ""},
      {"a=%2", false, "", ""},
      {"a=%00", false, "", ""},
      {"&&a=&", true, "a", ""},
  };
  for (const Case &c : cases)
  {
    Form form;
    EXPECT_EQ(parseUrlEncoded(c.text, &form), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(form.get(c.name), c.value) << c.text;
  }
  std::string many;
  for (std::size_t i = 0; i <= kFormFieldsMax; i++)
    many += "f" + std::to_string(i) + "=1&";
  Form form;
  EXPECT_FALSE(parseUrlEncoded(many, &form));
  EXPECT_EQ(cookieValue("a=1; velmora_session=abc; b=2", "velmora_session"), "abc");
  EXPECT_EQ(cookieValue("xvelmora_session=abc", "velmora_session"), "");
  EXPECT_FALSE(tokensEqual("", ""));
  EXPECT_FALSE(tokensEqual("abcd", "abce"));
  EXPECT_TRUE(tokensEqual("abcd", "abcd"));
}

TEST(ProfileLinks, LastTheirLifetimeAreReusedByTheirPageAndStayWithinTheirNumber)
{
  ProfileLinks links;
  const std::chrono::seconds half = std::chrono::seconds(kProfileLinkLifetime) / 2;
  std::string first = links.tokenFor("session-a");
  ASSERT_EQ(first.size(), 2 * kTokenBytes);
  EXPECT_TRUE(links.valid(first));
  EXPECT_FALSE(links.valid(""));
  EXPECT_FALSE(links.valid(std::string(first.size(), '0')));
  // The same page shows the same code while it has half its life left; another session's
  // page gets its own.
  links.advanceClockForTest(half - 1s);
  EXPECT_EQ(links.tokenFor("session-a"), first);
  std::string other = links.tokenFor("session-b");
  EXPECT_NE(other, first);
  links.advanceClockForTest(2s);
  std::string second = links.tokenFor("session-a");
  EXPECT_NE(second, first);
  EXPECT_TRUE(links.valid(first)); // still within its lifetime
  links.advanceClockForTest(half);
  EXPECT_FALSE(links.valid(first));
  EXPECT_TRUE(links.valid(second));
  // Past kProfileLinksMax tokens, the oldest gives way.
  for (std::size_t i = 0; i < kProfileLinksMax; i++)
  {
    links.advanceClockForTest(1s);
    ASSERT_FALSE(links.tokenFor("many-" + std::to_string(i)).empty());
  }
  EXPECT_FALSE(links.valid(second));
}

TEST(ProfileAddress, NamesThisMachineWhateverTheHostFieldSays)
{
  const std::string fallback = reachableHost("");
  ASSERT_FALSE(fallback.empty());
  std::string name = velmora::CVelmoraCore::hostName();
  std::string label = name.substr(0, name.find('.'));
  const struct
  {
    std::string field;
    std::string host;
  } cases[] = {
      {label + ":8868", label},
      {label + ".local:8868", label + ".local"},
      {label + ".local.", label + ".local"},
      {"evil.example:8868", fallback},
      {"127.0.0.1:8868", fallback},
      {"[::1]:8868", fallback},
      {"localhost:8868", fallback},
      {"[::1", fallback},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reachableHost(c.field), c.host) << c.field;
  // Each network address of the machine stands as it is (IPv6 without its brackets).
  for (const std::string &address : velmora::machineAddresses())
  {
    bool v6 = address.find(':') != std::string::npos;
    EXPECT_EQ(reachableHost((v6 ? "[" + address + "]" : address) + ":8868"), address);
  }
}

TEST(QrCode, IsAnSvgWithItsQuietZoneAndRefusesWhatItCantHold)
{
  std::string svg = qrCodeSvg("https://192.0.2.2:8868/admin/profile.mobileconfig?t=ab", "A <code>");
  ASSERT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", 0), 0u) << svg;
  EXPECT_NE(svg.find("aria-label=\"A &lt;code&gt;\""), std::string::npos);
  // The first dark module (the finder pattern's corner) sits inside a 4-module quiet zone.
  EXPECT_NE(svg.find("d=\"M4 4h7v1h-7z"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("style="), std::string::npos);
  EXPECT_EQ(qrCodeSvg("", "x"), "");
  EXPECT_EQ(qrCodeSvg(std::string(kQrTextMax + 1, 'a'), "x"), "");
}

} // namespace
