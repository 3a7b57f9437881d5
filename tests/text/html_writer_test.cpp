// The HTML writer: every value put into a page is escaped but the page's own markup.
#include "text/html_writer.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(HtmlWriter, EscapesEveryValueButRawMarkup)
{
  HtmlWriter html;
  html.put("<td title=\"{}\">{}</td>{}{}", "\"><script>", "a&b<'c'>", Raw{"<br>"}, 42);
  EXPECT_EQ(html.str(), "<td title=\"&quot;&gt;&lt;script&gt;\">a&amp;b&lt;&#39;c&#39;&gt;</td>"
                        "<br>42");
  EXPECT_EQ(encodeQueryValue("Save in \"A\"/é"), "Save%20in%20%22A%22%2F%C3%A9");
}
