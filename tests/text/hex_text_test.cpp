// The hex digits and the random UUIDs of text/.
#include "text/hex_text.h"
#include "text/random_uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(HexText, BytesBecomeTwoDigitsInEitherCase)
{
  // The cases cross the boundary from digit to letter (0x09, 0x0A) and reach both ends of a byte,
  // where the small letters must differ from the capitals.
  struct Case
  {
    unsigned char byte;
    const char *upper;
    const char *lower;
  } cases[] = {{0x00, "00", "00"}, {0x09, "09", "09"}, {0x0A, "0A", "0a"},
               {0x7F, "7F", "7f"}, {0xA5, "A5", "a5"}, {0xFF, "FF", "ff"}};
  for (const Case &c : cases)
  {
    std::string upper, lower;
    append_hex(upper, c.byte);
    append_hex(lower, c.byte, true);
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(lower, c.lower);
  }
  // 0x1C & 15 is 12, which gives the table's 'C'.
  EXPECT_EQ(hex_digit(0x1C), 'C'); // only the low four bits count
}

TEST(RandomUuid, VersionFourTextAndNeverTheSameTwice)
{
  // Small letters only; the version digit is 4 and the variant digit one of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++)
  {
    std::string uuid = random_uuid();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  // A set keeps one copy of equal strings, so 1000 entries means no two UUIDs matched.
  EXPECT_EQ(seen.size(), 1000u);
}
