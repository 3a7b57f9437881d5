/*
 * Finds, normalises and applies text encodings for the XML layer. declaredEncoding takes the name
 * from an XML declaration or, failing that, from an HTML meta Content-Type tag, both read by
 * forEachAttribute over a tag's body. iconvCharsetName turns such a name into one iconv accepts,
 * through a small alias table or an upper-cased probe with iconv_open. convertToUtf8 and
 * convertFromUtf8 both drive iconv through runIconv and differ only in how they replace input it
 * refuses. UTF-16 to and from UTF-8 is converted by hand on top of the utf8 helpers.
 */
#include "persistence/text_encoding.h"
#include "text/utf8_text.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace velmora::xml {

namespace {

bool isSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Position of needle in hay at or after from, ignoring ASCII case; npos when absent.
std::size_t findNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0)
{
  if (needle.size() > hay.size())
    return std::string_view::npos;
  // A plain scan with a case-blind compare at each start position, so its cost grows with hay
  // length times needle length.
  for (std::size_t i = from; i + needle.size() <= hay.size(); i++)
    if (ascii_equal_ignoring_case(hay.substr(i, needle.size()), needle))
      return i;
  return std::string_view::npos;
}

// One name="value" pair of a tag; value may be quoted with ' or " or unquoted.
struct Attribute
{
  std::string_view name;
  std::string_view value;
};

// Reads the attributes of a tag body (the text after the tag name, up to but without '>').
template <typename Visit> void forEachAttribute(std::string_view body, Visit visit)
{
  std::size_t i = 0;
  while (i < body.size())
  {
    // Besides blanks, '/' and '?' are skipped, so the "?" before "?>" and the "/" of "/>" are
    // never read as names.
    while (i < body.size() && (isSpace(body[i]) || body[i] == '/' || body[i] == '?'))
      i++;
    std::size_t nameStart = i;
    while (i < body.size() && !isSpace(body[i]) && body[i] != '=' && body[i] != '/' &&
           body[i] != '?')
      i++;
    Attribute attr{body.substr(nameStart, i - nameStart), {}};
    while (i < body.size() && isSpace(body[i]))
      i++;
    if (i < body.size() && body[i] == '=')
    {
      i++;
      while (i < body.size() && isSpace(body[i]))
        i++;
      // A quoted value runs to the matching quote. An unterminated quote takes the rest of the
      // body.
      if (i < body.size() && (body[i] == '"' || body[i] == '\''))
      {
        char quote = body[i++];
        std::size_t valueStart = i;
        while (i < body.size() && body[i] != quote)
          i++;
        attr.value = body.substr(valueStart, i - valueStart);
        if (i < body.size())
          i++;
      }
      else
      {
        // An unquoted value runs to the next blank, so "a=b/" gives the value "b/".
        std::size_t valueStart = i;
        while (i < body.size() && !isSpace(body[i]))
          i++;
        attr.value = body.substr(valueStart, i - valueStart);
      }
    }
    // An empty name only happens when the text starts with '='. That attribute is dropped and one
    // further character is skipped, so the loop always advances.
    if (attr.name.empty())
    {
      if (i < body.size())
        i++;
      continue;
    }
    visit(attr);
  }
}

std::string xmlDeclarationEncoding(std::string_view head)
{
  // Requires "<?xml" followed by a blank, so "<?xml-stylesheet" is rejected. The size check comes
  // before head[5] is read.
  if (head.substr(0, 5) != "<?xml" || head.size() < 6 || !isSpace(head[5]))
    return {};
  std::size_t end = head.find("?>");
  if (end == std::string_view::npos)
    return {};
  std::string result;
  // The body runs from after "<?xml" to before "?>", and the first encoding attribute wins. A
  // declaration of version "1.0" with encoding "ISO-8859-1" gives "ISO-8859-1".
  forEachAttribute(head.substr(5, end - 5), [&](const Attribute &a) {
    if (a.name == "encoding" && result.empty())
      result = std::string(a.value);
  });
  return result;
}

std::string htmlMetaCharset(std::string_view head)
{
  // A "<head" is looked for only after "<html". The search is bounded by "</head", or runs to the
  // end of the text when there is none.
  std::size_t html = findNoCase(head, "<html");
  if (html == std::string_view::npos)
    return {};
  std::size_t headTag = findNoCase(head, "<head", html);
  if (headTag == std::string_view::npos)
    return {};
  std::size_t headEnd = findNoCase(head, "</head", headTag);
  std::string_view inside = head.substr(
      headTag, headEnd == std::string_view::npos ? std::string_view::npos : headEnd - headTag);
  std::size_t pos = 0;
  while ((pos = findNoCase(inside, "<meta", pos)) != std::string_view::npos)
  {
    pos += 5;
    // "<meta" not followed by a blank, as in "<metadata", is passed over.
    if (pos >= inside.size() || !isSpace(inside[pos]))
      continue;
    std::size_t close = inside.find('>', pos);
    std::string_view body =
        inside.substr(pos, close == std::string_view::npos ? std::string_view::npos : close - pos);
    bool contentType = false;
    std::string_view content;
    forEachAttribute(body, [&](const Attribute &a) {
      if (ascii_equal_ignoring_case(a.name, "http-equiv") &&
          ascii_equal_ignoring_case(a.value, "Content-Type"))
        contentType = true;
      else if (ascii_equal_ignoring_case(a.name, "content"))
        content = a.value;
    });
    // Only the http-equiv form counts; a meta tag with just a charset attribute is passed over. A
    // content of "text/html; charset=Shift_JIS" gives "Shift_JIS".
    if (contentType)
    {
      std::size_t cs = findNoCase(content, "charset=");
      if (cs != std::string_view::npos)
      {
        std::size_t start = cs + 8;
        std::size_t end = start;
        while (end < content.size() && content[end] != ';' && !isSpace(content[end]))
          end++;
        return std::string(content.substr(start, end - start));
      }
    }
    if (close == std::string_view::npos)
      break;
    // Continues after this tag's '>'. A tag without '>' ends the search above.
    pos = close;
  }
  return {};
}

// Windows and legacy names that glibc's iconv does not know.
struct Alias
{
  const char *name;
  const char *iconvName;
};
// Matched case-blind before the generic path, and the mapped name is returned without probing
// iconv.
constexpr Alias kAliases[] = {
    {"x-sjis", "SHIFT_JIS"},      {"ks_c_5601-1987", "CP949"}, {"x-euc-jp", "EUC-JP"},
    {"x-mac-roman", "MACINTOSH"}, {"unicode", "UTF-16LE"},     {"unicodefffe", "UTF-16BE"},
    {"x-x-big5", "BIG5"},         {"ansi_x3.4-1968", "ASCII"}, {"utf8", "UTF-8"},
    {"x-cp1250", "CP1250"},       {"x-cp1251", "CP1251"},
};

bool charsetNameChar(char c)
{
  // A name with any other character is refused, so arbitrary text never reaches iconv_open.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
}

bool iconvKnows(const std::string &name)
{
  // Opened only as a probe and closed at once.
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  iconv_close(cd);
  return true;
}

// Runs iconv over the whole input. onInvalid is called at an input position iconv refuses;
// it appends a replacement to out (through the same converter or directly) and returns the
// number of input bytes to skip.
template <typename OnInvalid>
void runIconv(iconv_t cd, std::string_view in, std::string &out, OnInvalid onInvalid)
{
  // Output is gathered through a fixed 4096-byte buffer. E2BIG only means the buffer filled; its
  // bytes are appended and the loop continues from where iconv stopped.
  char buffer[4096];
  std::size_t pos = 0;
  while (pos < in.size())
  {
    char *inPtr = const_cast<char *>(in.data() + pos);
    std::size_t inLeft = in.size() - pos;
    char *outPtr = buffer;
    std::size_t outLeft = sizeof(buffer);
    std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    // The position is recomputed from inLeft, which iconv advanced over everything it consumed.
    pos = in.size() - inLeft;
    if (rc != static_cast<std::size_t>(-1) || err == E2BIG)
      continue;
    if (err == EINVAL)
    { // truncated sequence at the end
      // EINVAL means an incomplete sequence at the end. The callback runs once and the remaining
      // bytes are dropped.
      onInvalid(pos, true);
      break;
    }
    // EILSEQ means input iconv refuses. The callback appends a replacement and says how many bytes
    // to skip.
    pos += onInvalid(pos, false); // EILSEQ
  }
  // Return a stateful encoding to its initial shift state.
  char *outPtr = buffer;
  std::size_t outLeft = sizeof(buffer);
  // Null input asks iconv to emit any sequence that returns a stateful encoding to its initial
  // state.
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
}

} // namespace

void appendUtf8(std::string &out, std::uint32_t cp)
{
  utf8_append(out, cp);
}

std::size_t decodeUtf8(std::string_view bytes, std::size_t pos, std::uint32_t &cp)
{
  std::size_t n = utf8_decode(bytes, pos, &cp);
  if (n == 0)
  {
    // An invalid sequence yields the sentinel 0xFFFFFFFF and advances one byte, so callers always
    // make progress.
    cp = 0xFFFFFFFFu;
    return 1;
  }
  return n;
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
  std::string out;
  out.reserve(bytes.size());
  // An odd trailing byte is ignored.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Little-endian bytes 0x41 0x00 give 0x0041.
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (std::size_t i = 0; i < units; i++)
  {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units)
    {
      std::uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF)
      {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
        // without a valid low one falls through to the line below.
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i++;
        continue;
      }
    }
    appendUtf8(out, u); // an unpaired surrogate becomes U+FFFD there
  }
  return out;
}

std::string utf8ToUtf16(std::string_view text, bool bigEndian)
{
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](std::uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  };
  std::size_t pos = 0;
  while (pos < text.size())
  {
    std::uint32_t cp;
    pos += decodeUtf8(text, pos, cp);
    // Invalid UTF-8 in the input becomes U+FFFD.
    if (cp == 0xFFFFFFFFu)
      cp = 0xFFFD;
    if (cp >= 0x10000)
    {
      // 0x1F600 minus 0x10000 is 0xF600. Shifted right by 10 it gives 0x3D, so D83D; its low 10
      // bits are 0x200, so DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    }
    else
    {
      put(cp);
    }
  }
  return out;
}

std::string declaredEncoding(std::string_view head)
{
  std::string name = xmlDeclarationEncoding(head);
  if (name.empty())
    name = htmlMetaCharset(head);
  return name;
}

std::string iconvCharsetName(std::string_view name)
{
  // An empty name, or one of 100 characters or more, is refused outright.
  if (name.empty() || name.size() >= 100)
    return {};
  for (char c : name)
    if (!charsetNameChar(c))
      return {};
  for (const Alias &alias : kAliases)
    if (ascii_equal_ignoring_case(name, alias.name))
      return alias.iconvName;
  std::string upper;
  for (char c : name)
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return iconvKnows(upper) ? upper : std::string();
}

bool isWideCharset(std::string_view name)
{
  // Only a prefix match counts, case-blind: "utf-16le" is wide, "x-utf-16" is not.
  return findNoCase(name, "UTF-16") == 0 || findNoCase(name, "UTF16") == 0 ||
         findNoCase(name, "UTF-32") == 0 || findNoCase(name, "UTF32") == 0 ||
         findNoCase(name, "UCS-2") == 0 || findNoCase(name, "UCS-4") == 0 ||
         findNoCase(name, "UCS2") == 0 || findNoCase(name, "UCS4") == 0;
}

std::string legacyCharset()
{
  const char *codeset = nl_langinfo(CODESET);
  std::string name = codeset ? codeset : "";
  std::string iconvName = iconvCharsetName(name);
  // An unknown locale codeset, UTF-8 or plain ASCII all fall back to WINDOWS-1252. The C locale's
  // "ANSI_X3.4-1968" maps to ASCII through the alias table and so ends up there too.
  if (iconvName.empty() || iconvName == "UTF-8" || iconvName == "ASCII" ||
      iconvName == "ANSI_X3.4-1968" || iconvName == "US-ASCII")
    return "WINDOWS-1252";
  return iconvName;
}

bool convertToUtf8(std::string_view bytes, const std::string &charset, std::string &out)
{
  out.clear();
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  out.reserve(bytes.size());
  // Each refused byte becomes one kReplacementUtf8 and is skipped alone. A truncated end gets a
  // single replacement.
  runIconv(cd, bytes, out, [&](std::size_t, bool) -> std::size_t {
    out += kReplacementUtf8;
    return 1;
  });
  iconv_close(cd);
  return true;
}

bool convertFromUtf8(std::string_view text, const std::string &charset, std::string &out)
{
  out.clear();
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  out.reserve(text.size());
  // Characters the target charset cannot hold become numeric character references. Euro sign
  // U+20AC into ISO-8859-1 becomes "&#8364;".
  runIconv(cd, text, out, [&](std::size_t pos, bool truncated) -> std::size_t {
    std::uint32_t cp;
    std::size_t n = decodeUtf8(text, pos, cp);
    if (truncated || cp == 0xFFFFFFFFu)
      cp = 0xFFFD; // invalid UTF-8 in memory
    // The reference is plain ASCII, which every charset here can hold.
    std::string ref = "&#" + std::to_string(cp) + ";";
    // A reference is at most 10 ASCII characters ("&#1114111;"), which is 40 bytes even in a
    // 4-byte charset.
    char buffer[64];
    char *inPtr = ref.data();
    std::size_t inLeft = ref.size();
    char *outPtr = buffer;
    std::size_t outLeft = sizeof(buffer);
    iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    // The whole UTF-8 sequence of the replaced character is skipped. After a truncated end the
    // return value is not used.
    return n;
  });
  iconv_close(cd);
  return true;
}

} // namespace velmora::xml
