// Lists in one line of text: empty pieces never become items, and a joined list splits back.
#include "text/text_list.h"

#include <gtest/gtest.h>

TEST(TextList, SplitsAtEverySeparatorLeavingOutEmptyPieces)
{
  using List = std::vector<std::string>;
  struct Case
  {
    const char *text;
    const char *separators;
    List pieces;
  } cases[] = {
      {"", ",", {}},
      {",,", ",", {}},
      {"a", ",", {"a"}},
      {",a,,b,", ",", {"a", "b"}},
      {"192.0.2.1, 2001:db8::1 ,x", ", ", {"192.0.2.1", "2001:db8::1", "x"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(split_list(c.text, c.separators), c.pieces) << c.text;
  const List names = {"pc.example", "printer.local"};
  EXPECT_EQ(join_list(names), "pc.example,printer.local");
  EXPECT_EQ(split_list(join_list(names)), names);
  EXPECT_EQ(join_list({}), "");
}
