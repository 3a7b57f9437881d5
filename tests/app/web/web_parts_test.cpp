// The web administration's parts that hold its bounds and its escaping: sessions end after an
// idle hour and never exceed their number, sign-in links work once and briefly, forms with
// broken encoding are refused, and values written into pages are escaped.
#include "app/web/form_reader.h"
#include "app/web/html_writer.h"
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

TEST(HtmlWriter, EscapesEveryValueButRawMarkup)
{
  HtmlWriter html;
  html.put("<td title=\"{}\">{}</td>{}{}", "\"><script>", "a&b<'c'>", Raw{"<br>"}, 42);
  EXPECT_EQ(html.str(), "<td title=\"&quot;&gt;&lt;script&gt;\">a&amp;b&lt;&#39;c&#39;&gt;</td>"
                        "<br>42");
  EXPECT_EQ(encodeQueryValue("Save in \"A\"/é"), "Save%20in%20%22A%22%2F%C3%A9");
}

} // namespace
