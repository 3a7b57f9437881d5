// Control characters written as "\xHH" (see control_escaping.h).
#include "diagnostics/control_escaping.h"

namespace {

// The capital digit of value's low four bits, worked out rather than looked up: the digit
// table is text/hex_text.h's, which diagnostics/ (beside text/) does not include.
char hex_digit_of(unsigned value)
{
  value &= 15;
  return char(value < 10 ? '0' + value : 'A' + (value - 10));
}

char *put_escaped(unsigned char byte, char *at)
{
  *at++ = '\\';
  *at++ = 'x';
  *at++ = hex_digit_of(byte >> 4);
  *at++ = hex_digit_of(byte);
  return at;
}

} // namespace

std::size_t escape_controls(std::string_view text, char *out)
{
  char *at = out;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    unsigned char byte = (unsigned char)text[i];
    unsigned char next = i + 1 < text.size() ? (unsigned char)text[i + 1] : 0;
    if (byte < 0x20 || byte == 0x7F)
      at = put_escaped(byte, at);
    else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F)
    {
      at = put_escaped(byte, at);
      at = put_escaped(next, at);
      i++;
    }
    else
      *at++ = (char)byte;
  }
  return (std::size_t)(at - out);
}

std::string escape_controls(std::string_view text)
{
  std::string out(text.size() * CONTROL_ESCAPE_GROWTH, '\0');
  out.resize(escape_controls(text, out.data()));
  return out;
}
