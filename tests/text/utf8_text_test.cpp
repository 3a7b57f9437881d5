// Walking UTF-8: one character at a time, with its code point, and ill-formed bytes refused.
#include "text/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Decode, WellFormedAndIllFormedSequences)
{
  // A length of 0 means the sequence is refused, and then its code point is not checked.
  struct Case
  {
    const char *what;
    std::string bytes;
    std::size_t length; // 0: refused
    std::uint32_t code_point;
  } cases[] = {
      {"ASCII", "A", 1, 0x41},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x96\xA8", 4, 0x1F5A8},
      {"largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"overlong two", "\xC0\xAF", 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"cut off", "\xE2\x82", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case &c : cases)
  {
    std::uint32_t cp = 0;
    EXPECT_EQ(utf8_decode(c.bytes, 0, &cp), c.length) << c.what;
    if (c.length)
      EXPECT_EQ(cp, c.code_point) << c.what;
  }
  std::uint32_t cp = 0;
  // Decoding starts at offset 1, inside the string, and gives the length of the sequence found
  // there, 2, not the offset where it ends.
  EXPECT_EQ(utf8_decode("a\xC3\xA9", 1, &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
}

TEST(Utf8Next, SkipsOneCharacterWithItsContinuationBytes)
{
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\x80\x80z";
  // At 3 the euro sign takes three bytes, and the two stray continuation bytes at 6 and 7 are
  // skipped with it, so the next start is 8 ('z'); from 8 it is the end, 9.
  std::size_t starts[] = {0, 1, 3, 8, 9};
  for (std::size_t k = 0; k + 1 < sizeof(starts) / sizeof(starts[0]); ++k)
    EXPECT_EQ(utf8_next(text, starts[k]), starts[k + 1]) << k;
}

TEST(Utf8Append, EncodesAndReplacesWhatUtf8CannotCarry)
{
  std::string out;
  // The surrogate 0xD800 and 0x110000, above the range, each become EF BF BD, the replacement
  // character.
  for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F5A8u, 0xD800u, 0x110000u})
    utf8_append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
