/*
 * Decodes %XX escapes, and '+' as a space when asked, into the caller's buffer as a NUL-terminated
 * string, giving its length or -1.
 */
#include "text/percent_decoding.h"

namespace {

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

long percent_decode(std::string_view text, bool plus_is_space, char *out, std::size_t size)
{
  std::size_t len = 0;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    char c = text[i];
    if (c == '+' && plus_is_space)
      c = ' ';
    else if (c == '%')
    {
      // A digit past the end or one that is not hex refuses the whole text: "%4" at the end gives
      // -1.
      int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return -1;
      c = char(high * 16 + low);
      i += 2;
    }
    // A decoded NUL is refused, and one byte is always kept for the terminator: size 4 holds at
    // most 3 characters.
    if (c == '\0' || len + 1 >= size)
      return -1;
    out[len++] = c;
  }
  // Empty text with size 0 leaves no room for the terminator.
  if (size == 0)
    return -1;
  out[len] = '\0';
  return long(len);
}
