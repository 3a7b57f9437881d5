// Validation, repair and cutting of UTF-8 texts.
#include "text/utf8_text.h"

namespace {

// The UTF-8 bytes of U+FFFD, written once per maximal ill-formed subpart.
const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed character at the start of s (1 to 4), or 0 when s starts with
// an ill-formed sequence; *bad receives the length of the maximal ill-formed subpart then.
std::size_t char_length(std::string_view s, std::size_t *bad)
{
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  *bad = 1;
  if (c < 0x80)
    return 1;
  std::size_t need;
  // Only the second byte's range depends on the lead: E0 80 80 fails as overlong because E0 needs
  // A0..BF next.
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF)
  {
    need = 2;
  }
  else if (c >= 0xE0 && c <= 0xEF)
  {
    need = 3;
    if (c == 0xE0)
      lo = 0xA0; // overlong
    else if (c == 0xED)
      hi = 0x9F; // surrogates
  }
  else if (c >= 0xF0 && c <= 0xF4)
  {
    need = 4;
    if (c == 0xF0)
      lo = 0x90; // overlong
    else if (c == 0xF4)
      hi = 0x8F; // above U+10FFFF
  }
  else
  {
    return 0; // stray continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i < need; ++i)
  {
    // Input ending mid-sequence is ill-formed; *bad then counts the bytes checked so far.
    if (i >= s.size())
      return 0;
    const unsigned char first = i == 1 ? lo : 0x80, last = i == 1 ? hi : 0xBF;
    // Each accepted continuation byte extends *bad, so E2 82 followed by 'A' is one two-byte
    // subpart and 'A' is read afresh.
    if (b(i) < first || b(i) > last)
      return 0;
    *bad = i + 1;
  }
  return need;
}

} // namespace

std::size_t utf8_decode(std::string_view text, std::size_t pos, std::uint32_t *code_point)
{
  if (pos >= text.size())
    return 0;
  std::size_t bad = 0;
  const std::size_t n = char_length(text.substr(pos), &bad);
  if (n == 0)
    return 0;
  // Strips the length marker from the lead byte: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
  // U+00E9.
  static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = static_cast<unsigned char>(text[pos]) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  *code_point = value;
  return n;
}

std::size_t utf8_next(std::string_view text, std::size_t pos)
{
  std::size_t i = pos + 1;
  // No validation: any run of continuation bytes after pos is skipped, and at least one byte is
  // always passed.
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
    ++i;
  return i;
}

void utf8_append(std::string &out, std::uint32_t cp)
{
  // Out-of-range values and surrogates become U+FFFD so the output stays valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  if (cp < 0x80)
  {
    out += static_cast<char>(cp);
  }
  else if (cp < 0x800)
  {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  else if (cp < 0x10000)
  {
    // Three bytes for U+0800..U+FFFF: U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  else
  {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int utf8_is_valid(std::string_view text)
{
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();)
  {
    const std::size_t n = char_length(text.substr(i), &bad);
    if (n == 0)
      return 0;
    i += n;
  }
  return 1;
}

std::string utf8_repair(const char *text)
{
  std::string out;
  if (!text)
    return out;
  const std::string_view in(text);
  // Valid input is copied byte for byte, so its size is the usual final size.
  out.reserve(in.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < in.size();)
  {
    const std::size_t n = char_length(in.substr(i), &bad);
    if (n == 0)
    {
      out += kReplacement;
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
    else
    {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_cut(std::string_view text, std::size_t max_bytes)
{
  if (text.size() <= max_bytes)
    return std::string(text);
  // text[max_bytes] exists here and is the first byte left out; é (C3 A9) cut to 1 byte steps back
  // to end 0 and yields an empty string.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::string ascii_lowercase(std::string_view text)
{
  std::string out(text);
  // Bytes 0x80 and up are left as they are, so UTF-8 sequences pass through unchanged.
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
  // ASCII folding keeps each byte's position, so texts of different lengths can never match.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}
