/*
 * Loads a byte file, works out its charset from a byte-order mark, a declaration, UTF-8 validity
 * or the locale, and keeps the document as UTF-8 text in m_text. parse() builds a flat vector of
 * Element records that refer to m_text by offset and are linked by index, with element 0 as a
 * pseudo-root spanning the whole text, so index 0 also means "none". A cursor of parent, current
 * and child indexes is moved by FindNext, EnterElement and LeaveElement and read or changed by
 * GetText, SetText and AppendElement. Edits splice m_text in place and then call shiftAfterEdit so
 * that every offset stays right. EncodeText turns the text back into the charset it came from, and
 * SaveFile writes it through a temporary file.
 */
#include "persistence/xml_document.h"
#include "text/utf8_text.h"

#include "persistence/html_entities.h"
#include "persistence/text_encoding.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora::xml;

namespace {

constexpr std::size_t npos = std::string::npos;
// Only this many leading bytes are searched for a declared encoding, both when loading and when
// encoding for a save.
constexpr std::size_t kDetectBytes = 1024;

bool isSpace(char c)
{
  // Only the four XML white-space characters; form feed and vertical tab count as ordinary
  // characters.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// First character of a tag name: a letter, '_', ':' or any non-ASCII byte.
bool isNameStart(char c)
{
  auto u = static_cast<unsigned char>(c);
  // Any byte of 0x80 or above is accepted, so UTF-8 names pass without being decoded.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

// Characters that end a tag name.
bool endsName(char c)
{
  return isSpace(c) || c == '/' || c == '>' || c == '<';
}

bool startsWith(std::string_view text, std::size_t pos, std::string_view prefix)
{
  // The subtraction is unsigned, so pos must not exceed text.size(); no substring is built.
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// End (one past '>') of a <!DOCTYPE ...> declaration at pos, honouring quotes and an internal
// subset in brackets; npos when it does not end.
std::size_t doctypeEnd(std::string_view t, std::size_t pos)
{
  char quote = 0;
  int depth = 0;
  // The scan starts at pos + 9, just past "<!DOCTYPE". A '>' counts only outside quotes and
  // outside brackets. In <!DOCTYPE a [<!ENTITY x "y">]> the '>' after "y" is at depth 1 and is
  // skipped, and the result is one past the last '>'.
  for (std::size_t i = pos + 9; i < t.size(); i++)
  {
    char c = t[i];
    if (quote)
    {
      if (c == quote)
        quote = 0;
    }
    else if (c == '"' || c == '\'')
    {
      quote = c;
    }
    else if (c == '[')
    {
      depth++;
    }
    else if (c == ']')
    {
      // An unmatched ']' is ignored, so depth never goes below zero.
      if (depth > 0)
        depth--;
    }
    else if (c == '>' && depth == 0)
    {
      return i + 1;
    }
  }
  return npos;
}

// Looks up an HTML named entity; 0 when unknown.
std::uint32_t htmlEntity(std::string_view name)
{
  // Binary search, so kHtmlEntities must be sorted in the order that std::string_view::compare
  // gives.
  std::size_t lo = 0, hi = std::size(kHtmlEntities);
  while (lo < hi)
  {
    std::size_t mid = (lo + hi) / 2;
    int cmp = name.compare(kHtmlEntities[mid].name);
    if (cmp == 0)
      return kHtmlEntities[mid].codePoint;
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return 0;
}

// Parses a character reference body ("#123" or "#x1F"); 0 when it is none or out of range.
std::uint32_t charReference(std::string_view ref)
{
  // At least '#' and one more character are needed.
  if (ref.size() < 2 || ref[0] != '#')
    return 0;
  bool hex = ref[1] == 'x' || ref[1] == 'X';
  std::size_t i = hex ? 2 : 1;
  // "#x" with no digits is not a reference.
  if (i >= ref.size())
    return 0;
  std::uint32_t value = 0;
  for (; i < ref.size(); i++)
  {
    char c = ref[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return 0;
    value = value * (hex ? 16 : 10) + digit;
    // The check after each digit keeps the value from overflowing, since 0x10FFFF * 16 + 15 still
    // fits. "#1114112" is 0x110000 and gives 0. "#0" also gives 0, so callers treat it like an
    // invalid reference.
    if (value > 0x10FFFF)
      return 0;
  }
  return value;
}

// The reference that starts at text[pos] ('&'): its body between '&' and ';' and the length
// of the whole reference; false when no ';' follows within a reasonable length.
bool referenceAt(std::string_view text, std::size_t pos, std::string_view &body, std::size_t &len)
{
  constexpr std::size_t kMaxReference = 40;
  // At most 39 body characters are allowed. The scan stops early at '&', '<' or white space, so "&
  // b;" and "&a&b;" are not references, and "&;" fails because its body is empty.
  for (std::size_t i = pos + 1; i < text.size() && i - pos <= kMaxReference; i++)
  {
    char c = text[i];
    if (c == ';')
    {
      body = text.substr(pos + 1, i - pos - 1);
      len = i - pos + 1;
      return !body.empty();
    }
    if (c == '&' || c == '<' || isSpace(c))
      return false;
  }
  return false;
}

// Numbers temporary file names within this process so that concurrent saves never share one; the
// pid in the name separates processes.
std::atomic<unsigned> g_tempCounter{0};

} // namespace

CXmlDocument::CXmlDocument()
{
  // Element 0 is the pseudo-root that top-level elements hang from.
  m_elements.emplace_back();
}

bool CXmlDocument::SetDocumentText(const char *text)
{
  // A null pointer is read as an empty document.
  return SetDocumentText(std::string_view(text ? text : ""));
}

bool CXmlDocument::SetDocumentText(std::string_view text)
{
  // m_docFlags and m_encoding are not touched here, so EncodeText still follows the marks of the
  // last loaded file. The text is kept and navigable even when the result is false.
  m_text.assign(text);
  parse();
  Rewind();
  return m_findings == 0;
}

bool CXmlDocument::LoadFile(const std::string &path)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  // Only regular files are read; directories, FIFOs and devices are refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    close(fd);
    return false;
  }
  std::string bytes;
  // st_size is only a capacity hint; the loop reads until end of file, so a file that grows or
  // shrinks meanwhile is still read whole.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;)
  {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return LoadBytes(bytes);
}

bool CXmlDocument::LoadBytes(std::string_view bytes)
{
  // Flags and encoding from an earlier load are cleared before detection starts.
  m_docFlags = 0;
  m_encoding.clear();
  std::string_view body = bytes;
  std::string charset;
  // A byte-order mark decides the charset on its own and is stripped. Its flag is remembered so
  // that EncodeText writes the same mark back.
  if (startsWith(bytes, 0, "\xEF\xBB\xBF"))
  {
    m_docFlags |= DocUtf8Mark;
    m_encoding = charset = "UTF-8";
    body.remove_prefix(3);
  }
  else if (startsWith(bytes, 0, "\xFF\xFE"))
  {
    m_docFlags |= DocUtf16LE;
    m_encoding = charset = "UTF-16LE";
    body.remove_prefix(2);
  }
  else if (startsWith(bytes, 0, "\xFE\xFF"))
  {
    m_docFlags |= DocUtf16BE;
    m_encoding = charset = "UTF-16BE";
    body.remove_prefix(2);
  }
  if (charset.empty())
  {
    // The declaration is looked for only when there is no mark.
    std::string declared = declaredEncoding(bytes.substr(0, kDetectBytes));
    std::string iconvName = iconvCharsetName(declared);
    if (!iconvName.empty())
    {
      // A wide charset named in bytes that read as ASCII is not what the file holds.
      if (isWideCharset(iconvName))
      {
        m_encoding = charset = "UTF-8";
      }
      else
      {
        // m_encoding keeps the name as the document wrote it, while charset holds the iconv name
        // used for the conversion.
        m_encoding = declared;
        charset = iconvName;
      }
    }
  }
  if (charset.empty())
  {
    // With nothing declared, valid UTF-8 is taken as UTF-8, and anything else is read in the
    // locale's legacy charset.
    if (utf8_is_valid(body))
    {
      m_encoding = charset = "UTF-8";
    }
    else
    {
      charset = legacyCharset(); // m_encoding stays empty: the locale's charset
    }
  }

  std::string text;
  if (charset == "UTF-16LE" && (m_docFlags & DocUtf16LE))
  {
    text = utf16ToUtf8(body, false);
  }
  else if (charset == "UTF-16BE" && (m_docFlags & DocUtf16BE))
  {
    text = utf16ToUtf8(body, true);
  }
  else if (charset == "UTF-8")
  {
    // Valid UTF-8 is copied unchanged. Otherwise each invalid byte becomes U+FFFD and valid
    // sequences are copied byte for byte, so "a\xFFb" becomes "a", EF BF BD, "b".
    if (utf8_is_valid(body))
    {
      text.assign(body);
    }
    else
    {
      text.reserve(body.size());
      for (std::size_t pos = 0; pos < body.size();)
      {
        std::uint32_t cp;
        std::size_t n = decodeUtf8(body, pos, cp);
        if (cp == 0xFFFFFFFFu)
          text += kReplacementUtf8;
        else
          text.append(body.substr(pos, n));
        pos += n;
      }
    }
  }
  else if (!convertToUtf8(body, charset, text))
  {
    text.clear();
    for (char c : body) // iconv refused the charset after all: keep ASCII, mark the rest
      if (static_cast<unsigned char>(c) < 0x80)
        text += c;
      else
        text += kReplacementUtf8;
  }
  // Offsets from parse() refer to the converted UTF-8 text, never to the raw bytes.
  m_text = std::move(text);
  parse();
  Rewind();
  return m_findings == 0;
}

std::string CXmlDocument::EncodeText() const
{
  // A mark read from the file takes precedence over whatever the text now declares.
  if (m_docFlags & DocUtf8Mark)
    return "\xEF\xBB\xBF" + m_text;
  if (m_docFlags & DocUtf16LE)
    return "\xFF\xFE" + utf8ToUtf16(m_text, false);
  if (m_docFlags & DocUtf16BE)
    return "\xFE\xFF" + utf8ToUtf16(m_text, true);
  // The charset is read from the current text, so editing the declaration changes the output
  // charset. A file read in the locale charset without a declaration is written back as UTF-8.
  std::string charset =
      iconvCharsetName(declaredEncoding(std::string_view(m_text).substr(0, kDetectBytes)));
  // Without a mark a wide charset could not be recognised when the file is read again.
  if (charset.empty() || charset == "UTF-8" || isWideCharset(charset))
    return m_text;
  std::string out;
  // If iconv cannot convert to the declared charset, the UTF-8 text is written unchanged.
  if (!convertFromUtf8(m_text, charset, out))
    return m_text;
  return out;
}

bool CXmlDocument::SaveFile(const std::string &path) const
{
  std::string bytes = EncodeText();
  // The temporary file sits beside the target, so the rename stays on one file system and replaces
  // the target in a single step.
  std::string temp = path + "." + std::to_string(getpid()) + "-" +
                     std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
  // O_EXCL makes the open fail rather than reuse a file of the same name. A new file gets 0666
  // minus the umask.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    fchmod(fd, st.st_mode & 07777); // a replaced file keeps its permissions
  bool ok = true;
  std::size_t done = 0;
  while (done < bytes.size())
  {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A write that returns 0 counts as a failure so that the loop cannot spin forever.
    if (n <= 0)
    {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename, so the target name never points at a partly
  // written file.
  if (ok && fsync(fd) != 0)
    ok = false;
  if (close(fd) != 0)
    ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0)
    ok = false;
  // On any failure the target is left as it was and the temporary file is removed.
  if (!ok)
    unlink(temp.c_str());
  return ok;
}

bool CXmlDocument::SetPosition(Index parent, Index current, Index child)
{
  // A current of 0 means "before the parent's first child". A child may be 0, but a non-zero child
  // needs a current element that is its parent.
  if (!validIndex(parent) || !validIndex(current) || !validIndex(child))
    return false;
  if (current && m_elements[current].parent != parent)
    return false;
  if (child && (!current || m_elements[child].parent != current))
    return false;
  m_parent = parent;
  m_current = current;
  m_child = child;
  return true;
}

bool CXmlDocument::Rewind()
{
  m_parent = m_current = m_child = 0;
  return true;
}

bool CXmlDocument::FindNext(const char *name)
{
  return FindNext(std::string_view(name ? name : ""));
}

bool CXmlDocument::FindNext(std::string_view name)
{
  // The search starts after the current element, or at the parent's first child when there is
  // none. An empty name matches any element. On failure the cursor is unchanged; after Rewind,
  // FindNext("a") finds the first top-level <a>.
  Index i = m_current ? m_elements[m_current].nextSibling : m_elements[m_parent].firstChild;
  for (; i; i = m_elements[i].nextSibling)
  {
    if (name.empty() || GetTagName(i) == name)
    {
      m_current = i;
      m_parent = m_elements[i].parent;
      m_child = 0;
      return true;
    }
  }
  return false;
}

bool CXmlDocument::EnterElement()
{
  if (!m_current)
    return false;
  // The remembered child becomes current, so LeaveElement followed by EnterElement returns to the
  // same child. After a FindNext the child is 0, so FindNext then starts at the first child.
  m_parent = m_current;
  m_current = m_child;
  m_child = 0;
  return true;
}

bool CXmlDocument::LeaveElement()
{
  if (!m_parent)
    return false;
  // The element left becomes m_child so that entering again resumes at it. A parent of 0 means the
  // cursor is already at the top level.
  m_child = m_current;
  m_current = m_parent;
  m_parent = m_elements[m_parent].parent;
  return true;
}

std::string_view CXmlDocument::GetTagName(Index element) const
{
  // Index 0, the pseudo-root, has no tag and gives an empty name.
  if (!element || !validIndex(element))
    return {};
  const Element &e = m_elements[element];
  std::size_t end = e.start + 1;
  while (end < m_text.size() && !endsName(m_text[end]))
    end++;
  // The view points into m_text and is invalid after any edit.
  return std::string_view(m_text).substr(e.start + 1, end - e.start - 1);
}

const CXmlDocument::Element *CXmlDocument::GetElement(Index element) const
{
  return validIndex(element) ? &m_elements[element] : nullptr;
}

bool CXmlDocument::hasEndTag(const Element &e) const
{
  // Elements written as <a/> and elements whose end tag is missing both have an end-tag length of
  // 0.
  return e.endTagLength > 0;
}

std::string CXmlDocument::GetText() const
{
  if (!m_current)
    return {};
  const Element &e = m_elements[m_current];
  // Text is given only for an element that has an end tag and no child elements.
  if (e.firstChild || !hasEndTag(e))
    return {};
  // For "a&amp;<!--x-->b<![CDATA[<c>]]>" the result is "a&b<c>". References are decoded, CDATA is
  // copied raw, and comments and processing instructions are dropped.
  std::string_view content = std::string_view(m_text).substr(
      e.start + e.startTagLength, e.length - e.startTagLength - e.endTagLength);
  std::string out;
  std::size_t i = 0;
  while (i < content.size())
  {
    // lt equals i when the remaining content starts with markup, and then no text run is added.
    std::size_t lt = content.find('<', i);
    if (lt != i)
    {
      out += DecodeText(content.substr(i, lt == npos ? npos : lt - i));
      if (lt == npos)
        break;
      i = lt;
    }
    auto skipPast = [&](std::string_view terminator, std::size_t from) {
      std::size_t end = content.find(terminator, from);
      return end == npos ? content.size() : end + terminator.size();
    };
    if (startsWith(content, i, "<![CDATA["))
    {
      std::size_t end = content.find("]]>", i + 9);
      // An unterminated CDATA section takes the rest of the content.
      out.append(content.substr(i + 9, end == npos ? npos : end - i - 9));
      i = end == npos ? content.size() : end + 3;
    }
    else if (startsWith(content, i, "<!--"))
    {
      i = skipPast("-->", i + 4);
    }
    else if (startsWith(content, i, "<?"))
    {
      i = skipPast("?>", i + 2);
    }
    else if (startsWith(content, i, "<!") || startsWith(content, i, "</"))
    {
      i = skipPast(">", i + 2); // declarations and stray end tags carry no text
    }
    else
    {
      // Such a '<' was already reported as a syntax finding by parse().
      out += '<'; // a '<' that starts no markup is kept
      i++;
    }
  }
  return out;
}

std::string CXmlDocument::EscapeText(std::string_view text)
{
  // Quotes are left as they are, so the result is fit for element content, not for attribute
  // values.
  std::string out;
  out.reserve(text.size());
  for (char c : text)
  {
    switch (c)
    {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string CXmlDocument::DecodeText(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size())
  {
    std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp == npos ? npos : amp - i));
    if (amp == npos)
      break;
    i = amp;
    std::string_view body;
    std::size_t len;
    std::uint32_t cp = 0;
    // Anything that is not a well-formed reference leaves cp at 0 and is kept as literal text.
    if (referenceAt(text, i, body, len))
    {
      if (body[0] == '#')
      {
        cp = charReference(body);
        // "&#xD83D;&#xDE00;" joins as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and len then
        // covers both references.
        if (cp >= 0xD800 && cp <= 0xDBFF)
        {
          // A surrogate pair written as two references joins into one character.
          std::string_view lowBody;
          std::size_t lowLen;
          std::uint32_t low = 0;
          // referenceAt does not check for '&' itself, so the second reference must be confirmed
          // here.
          if (startsWith(text, i + len, "&") && referenceAt(text, i + len, lowBody, lowLen))
            low = charReference(lowBody);
          if (low >= 0xDC00 && low <= 0xDFFF)
          {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            len += lowLen;
          }
          else
          {
            // A high surrogate without a following low one becomes U+FFFD, and only its own
            // reference is consumed.
            cp = 0xFFFD;
          }
        }
        else if (cp >= 0xDC00 && cp <= 0xDFFF)
        {
          cp = 0xFFFD;
        }
      }
      else if (body == "amp")
      {
        cp = '&';
      }
      else if (body == "lt")
      {
        cp = '<';
      }
      else if (body == "gt")
      {
        cp = '>';
      }
      else if (body == "quot")
      {
        cp = '"';
      }
      else if (body == "apos")
      {
        cp = '\'';
      }
      else
      {
        cp = htmlEntity(body);
      }
    }
    // Unknown entities, invalid numbers and "&#0;" all keep the '&' literally, and the scan
    // resumes just after it.
    if (cp == 0)
    {
      out += '&';
      i++;
      continue;
    }
    appendUtf8(out, cp);
    i += len;
  }
  return out;
}

bool CXmlDocument::SetText(int number)
{
  char buffer[16];
  // Sixteen bytes hold any 32-bit int, such as "-2147483648" and its terminator.
  snprintf(buffer, sizeof(buffer), "%d", number);
  return SetText(std::string_view(buffer));
}

bool CXmlDocument::SetText(std::string_view text)
{
  if (!m_current)
    return false;
  Index cur = m_current;
  // The record is copied so that the offsets stay at their pre-edit values while shiftAfterEdit
  // changes the stored one.
  Element e = m_elements[cur];
  // Elements with child elements or a missing end tag are refused, since their content cannot be
  // replaced as one run.
  if (e.firstChild || (e.flags & ElementEndTagMissing))
    return false;
  std::string escaped = EscapeText(text);
  if (!hasEndTag(e))
  {
    // <a/> becomes <a>text</a>: the '/' is replaced by ">text</a".
    std::string name(GetTagName(cur));
    // The '/' sits two bytes before the end of the start tag. For "<a/>" and the text "x", ">x</a"
    // replaces it, giving "<a>x</a>". delta is 4, the start tag drops from 4 bytes to 3, and the
    // end tag "</a>" is 1 + 3 bytes.
    std::size_t slash = e.start + e.startTagLength - 2;
    std::string replacement = ">" + escaped + "</" + name;
    m_text.replace(slash, 1, replacement);
    auto delta = static_cast<std::ptrdiff_t>(replacement.size()) - 1;
    shiftAfterEdit(slash + 1, delta, cur);
    Element &changed = m_elements[cur];
    changed.startTagLength -= 1;
    changed.endTagLength = name.size() + 3;
    return true;
  }
  std::size_t contentStart = e.start + e.startTagLength;
  std::size_t contentLength = e.length - e.startTagLength - e.endTagLength;
  // The whole content, including comments or CDATA it held, is replaced by the escaped text.
  m_text.replace(contentStart, contentLength, escaped);
  // Elements from the old content end onwards move by the size change, and the element and its
  // ancestors grow or shrink by it.
  shiftAfterEdit(contentStart + contentLength,
                 static_cast<std::ptrdiff_t>(escaped.size()) -
                     static_cast<std::ptrdiff_t>(contentLength),
                 cur);
  return true;
}

bool CXmlDocument::AppendElement(std::string_view name, int number)
{
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "%d", number);
  return AppendElement(name, std::string_view(buffer));
}

bool CXmlDocument::AppendElement(std::string_view name, std::string_view value)
{
  // The name may not contain anything that would end a name or break the markup, so a name
  // accepted here reads back the same through GetTagName.
  if (name.empty() || !isNameStart(name[0]))
    return false;
  for (char c : name)
    if (endsName(c) || c == '&' || c == '"' || c == '\'' || c == '=')
      return false;
  std::string element;
  if (value.empty())
    element = "<" + std::string(name) + "/>";
  else
    element = "<" + std::string(name) + ">" + EscapeText(value) + "</" + std::string(name) + ">";
  // The length excludes the CR LF that follows, so the element's range ends at its own '>'.
  const std::size_t elementLength = element.size();
  element += "\r\n";

  const Index parent = m_parent;
  std::size_t newStart;
  Index after = 0; // link after this sibling; 0 = as the parent's last child
  if (m_current)
  {
    const Element &cur = m_elements[m_current];
    std::size_t at = cur.start + cur.length;
    std::size_t next = at;
    while (next < m_text.size() && isSpace(m_text[next]))
      next++;
    // When the next non-space character is a tag, the new element goes just before it, after the
    // existing line break. So "<a/>\r\n<b/>" with a current <a/> becomes "<a/>\r\n<c/>\r\n<b/>".
    if (next < m_text.size() && m_text[next] == '<')
      at = next;
    m_text.insert(at, element);
    // The threshold is the insertion point, so a following sibling that started there moves too.
    shiftAfterEdit(at, static_cast<std::ptrdiff_t>(element.size()), parent);
    newStart = at;
    after = m_current;
  }
  else if (parent && !hasEndTag(m_elements[parent]) &&
           !(m_elements[parent].flags & ElementEndTagMissing))
  {
    // <p/> becomes <p> CR LF element </p>: the '/' is replaced.
    std::string parentName(GetTagName(parent));
    const Element p = m_elements[parent];
    std::size_t slash = p.start + p.startTagLength - 2;
    std::string replacement = ">\r\n" + element + "</" + parentName;
    m_text.replace(slash, 1, replacement);
    shiftAfterEdit(slash + 1, static_cast<std::ptrdiff_t>(replacement.size()) - 1, parent);
    m_elements[parent].startTagLength -= 1;
    m_elements[parent].endTagLength = parentName.size() + 3;
    // The replacement begins with '>' and CR LF, so for "<p/>" at 0 the '/' is at 2 and the new
    // element starts at 5.
    newStart = slash + 3;
  }
  else if (parent && hasEndTag(m_elements[parent]) &&
           m_elements[parent].length ==
               m_elements[parent].startTagLength + m_elements[parent].endTagLength)
  {
    // <p></p>: CR LF and the element go between the tags.
    std::size_t at = m_elements[parent].start + m_elements[parent].startTagLength;
    m_text.insert(at, "\r\n" + element);
    shiftAfterEdit(at, static_cast<std::ptrdiff_t>(element.size() + 2), parent);
    newStart = at + 2;
  }
  else
  {
    std::size_t at;
    if (!parent)
    {
      // A new top-level element goes at the end of the text; shiftAfterEdit then grows only the
      // pseudo-root.
      at = m_text.size();
    }
    else
    {
      const Element &p = m_elements[parent];
      // For a parent whose end tag is missing, endTagLength is 0 and its length covers only the
      // start tag, so the insertion lands right after that start tag.
      at = p.start + p.length - p.endTagLength;
    }
    m_text.insert(at, element);
    shiftAfterEdit(at, static_cast<std::ptrdiff_t>(element.size()), parent);
    newStart = at;
  }

  // The records are referenced only after newElement, whose emplace_back may reallocate
  // m_elements.
  Index index = newElement();
  Element &e = m_elements[index];
  e.start = newStart;
  e.length = elementLength;
  // An empty value gives "<name/>", a start tag with no end tag. Otherwise "<name>" is two bytes
  // longer than the name and "</name>" three.
  e.startTagLength = value.empty() ? elementLength : name.size() + 2;
  e.endTagLength = value.empty() ? 0 : name.size() + 3;
  e.parent = parent;
  if (after)
  {
    Index next = m_elements[after].nextSibling;
    e.prevSibling = after;
    e.nextSibling = next;
    m_elements[after].nextSibling = index;
    if (next)
      m_elements[next].prevSibling = index;
  }
  else
  {
    // With no current element the new one is linked as the parent's last child, which matches its
    // place before the parent's end tag.
    Index last = m_elements[parent].firstChild;
    while (last && m_elements[last].nextSibling)
      last = m_elements[last].nextSibling;
    if (last)
    {
      m_elements[last].nextSibling = index;
      e.prevSibling = last;
    }
    else
    {
      m_elements[parent].firstChild = index;
    }
  }
  // The cursor moves onto the new element, so repeated calls append siblings in order.
  m_current = index;
  m_child = 0;
  return true;
}

void CXmlDocument::shiftAfterEdit(std::size_t threshold, std::ptrdiff_t delta, Index growFrom)
{
  // Elements that start at or after the threshold move; those before it are assumed not to contain
  // the edit unless growFrom or one of its ancestors does. The caller must therefore pass the
  // innermost element that contains the edit.
  for (std::size_t i = 1; i < m_elements.size(); i++)
    if (m_elements[i].start >= threshold)
      m_elements[i].start =
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_elements[i].start) + delta);
  for (Index j = growFrom; j; j = m_elements[j].parent)
    m_elements[j].length =
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_elements[j].length) + delta);
  // The pseudo-root always spans the whole text.
  m_elements[0].length = m_text.size();
}

CXmlDocument::Index CXmlDocument::newElement()
{
  m_elements.emplace_back();
  // Any reference into m_elements taken before this call may dangle afterwards.
  return static_cast<Index>(m_elements.size() - 1);
}

void CXmlDocument::linkLastChild(Index parent, Index element, std::vector<Index> &lastChild)
{
  // lastChild maps each index to the last child linked so far, which keeps linking constant-time.
  // It grows by half again when m_elements outgrows it, so the new index always fits.
  if (lastChild.size() < m_elements.size())
    lastChild.resize(m_elements.size() + m_elements.size() / 2, 0);
  m_elements[element].parent = parent;
  Index last = lastChild[parent];
  if (last)
  {
    m_elements[last].nextSibling = element;
    m_elements[element].prevSibling = last;
  }
  else
  {
    m_elements[parent].firstChild = element;
  }
  lastChild[parent] = element;
}

void CXmlDocument::closeUnended(Index element, std::vector<Index> &lastChild)
{
  Element &e = m_elements[element];
  // The element shrinks to its start tag, so it no longer encloses the text that followed.
  e.length = e.startTagLength;
  e.endTagLength = 0;
  e.flags |= ElementEndTagMissing;
  Index first = e.firstChild;
  if (!first)
    return;
  // Its children become its following siblings (it is the last child of its parent so far).
  Index last = first;
  // In "<r><a><b/><c/></r>", <a> never ends, so <b/> and <c/> become children of <r> that follow
  // <a>.
  for (Index c = first; c; c = m_elements[c].nextSibling)
  {
    m_elements[c].parent = e.parent;
    last = c;
  }
  e.firstChild = 0;
  e.nextSibling = first;
  m_elements[first].prevSibling = element;
  // Later siblings of the parent link after the hoisted children.
  lastChild[e.parent] = last;
  lastChild[element] = 0;
}

void CXmlDocument::parse()
{
  m_elements.clear();
  // The reserve is only a guess of one element per 64 bytes, and newElement grows the vector past
  // it.
  m_elements.reserve(m_text.size() / 64 + 8);
  m_elements.emplace_back();
  m_elements[0].length = m_text.size();
  m_findings = 0;
  std::vector<Index> lastChild(m_elements.capacity(), 0);
  std::vector<Index> open; // elements whose end tag is still to come, innermost last
  const std::string_view t = m_text;

  // The finding is recorded for the document, and the innermost open element is marked as
  // containing the broken markup.
  auto markBroken = [&](std::uint32_t finding) {
    m_findings |= finding;
    if (!open.empty())
      m_elements[open.back()].flags |= ElementIllFormed;
  };

  std::size_t pos = 0;
  while ((pos = t.find('<', pos)) != npos)
  {
    if (startsWith(t, pos, "<!--"))
    {
      std::size_t end = t.find("-->", pos + 4);
      if (end == npos)
      {
        markBroken(FindingCommentTagSyntax);
        // Unterminated comments, CDATA sections and declarations stop the parse, and the rest of
        // the text adds no elements.
        break;
      }
      pos = end + 3;
    }
    else if (startsWith(t, pos, "<![CDATA["))
    {
      std::size_t end = t.find("]]>", pos + 9);
      if (end == npos)
      {
        markBroken(FindingCdataSectionSyntax);
        break;
      }
      pos = end + 3;
    }
    else if (startsWith(t, pos, "<!DOCTYPE"))
    {
      std::size_t end = doctypeEnd(t, pos);
      if (end == npos)
      {
        markBroken(FindingDoctypeTagSyntax);
        break;
      }
      pos = end;
    }
    else if (startsWith(t, pos, "<!"))
    {
      std::size_t end = t.find('>', pos + 2);
      if (end == npos)
      {
        markBroken(FindingExclamationTagSyntax);
        break;
      }
      pos = end + 1;
    }
    else if (startsWith(t, pos, "<?"))
    {
      std::size_t end = t.find("?>", pos + 2);
      if (end == npos)
      {
        markBroken(FindingUnterminatedTagSyntax);
        break;
      }
      pos = end + 2;
    }
    else if (startsWith(t, pos, "</"))
    {
      std::size_t nameEnd = pos + 2;
      while (nameEnd < t.size() && !isSpace(t[nameEnd]) && t[nameEnd] != '>' && t[nameEnd] != '<')
        nameEnd++;
      std::size_t close = nameEnd;
      while (close < t.size() && t[close] != '>' && t[close] != '<')
        close++;
      if (close >= t.size())
      {
        markBroken(FindingUnterminatedTagSyntax);
        break;
      }
      // The bad end tag is dropped, and parsing resumes at the '<' it ran into.
      if (t[close] == '<')
      { // a broken end tag: the text goes on at the next tag
        markBroken(FindingUnterminatedTagSyntax);
        pos = close;
        continue;
      }
      std::string_view name = t.substr(pos + 2, nameEnd - pos - 2);
      std::size_t match = open.size();
      // The open stack is searched innermost first for the same name. An empty name, as in "</>",
      // never matches and is counted as a lone end tag.
      for (std::size_t k = open.size(); k-- > 0 && !name.empty();)
      {
        if (GetTagName(open[k]) == name)
        {
          match = k;
          break;
        }
      }
      if (match == open.size())
      {
        m_findings |= FindingLoneEndTag;
      }
      else
      {
        // Elements opened after the match are closed as unended. "<a><b></a>" ends <a> and leaves
        // <b> as a start tag alone.
        while (open.size() > match + 1)
        {
          closeUnended(open.back(), lastChild);
          open.pop_back();
          m_findings |= FindingUnendedStartTag;
        }
        Element &e = m_elements[open.back()];
        e.length = close + 1 - e.start;
        e.endTagLength = close + 1 - pos;
        open.pop_back();
      }
      pos = close + 1;
    }
    else
    {
      // A '<' not followed by a name character, as in "a < b", stays as text.
      if (pos + 1 >= t.size() || !isNameStart(t[pos + 1]))
      {
        m_findings |= FindingFirstTagSyntax; // a '<' that starts no tag
        pos++;
        continue;
      }
      // The end of the start tag; quotes count only around attribute values, and a '/'
      // outside them may only close an empty-element tag.
      std::size_t i = pos + 1;
      char quote = 0, previous = 0;
      bool straySlash = false;
      for (; i < t.size(); i++)
      {
        char c = t[i];
        if (quote)
        {
          if (c == quote)
          {
            quote = 0;
            previous = c;
          }
          continue;
        }
        // Quotes count only right after '=', so in <a title="x>y"> the inner '>' does not end the
        // tag, while a stray apostrophe elsewhere does not open a quote.
        if ((c == '"' || c == '\'') && previous == '=')
          quote = c;
        else if (c == '>' || c == '<')
          break;
        else if (c == '/' && (i + 1 >= t.size() || t[i + 1] != '>'))
        {
          straySlash = true;
          break;
        }
        if (!isSpace(c))
          previous = c;
      }
      if (straySlash)
      { // a broken tag: its text is character data
        markBroken(FindingUnterminatedTagSyntax);
        // Skipping one byte lets the rest of the broken tag be scanned as text.
        pos++;
        continue;
      }
      if (i >= t.size())
      {
        markBroken(FindingUnterminatedTagSyntax);
        break;
      }
      if (t[i] == '<')
      {
        markBroken(FindingUnterminatedTagSyntax);
        pos = i;
        continue;
      }
      Index index = newElement();
      Element &e = m_elements[index];
      e.start = pos;
      e.startTagLength = i + 1 - pos;
      e.length = e.startTagLength;
      linkLastChild(open.empty() ? 0 : open.back(), index, lastChild);
      // A '/' just before '>' marks an empty-element tag, which is never pushed as open.
      if (t[i - 1] != '/')
        open.push_back(index);
      pos = i + 1;
    }
  }
  // Elements still open at the end are closed innermost first, each hoisting its children.
  while (!open.empty())
  {
    closeUnended(open.back(), lastChild);
    open.pop_back();
    m_findings |= FindingUnendedStartTag;
  }
  // A well-formed document has exactly one top-level element.
  std::size_t roots = 0;
  for (Index i = m_elements[0].firstChild; i; i = m_elements[i].nextSibling)
    roots++;
  if (roots == 0)
    m_findings |= FindingNoRootElement;
  else if (roots > 1)
    m_findings |= FindingRootHasSibling;
}

std::string CXmlDocument::GetParseFindingNames() const
{
  static const char *const kNames[] = {
      "lone_end_tag",       "unended_start_tag",    "unterminated_tag_syntax",
      "first_tag_syntax",   "doctype_tag_syntax",   "exclamation_tag_syntax",
      "comment_tag_syntax", "cdata_section_syntax", "root_has_sibling",
      "no_root_element",
  };
  std::string names;
  // Bit n of m_findings is reported under the n-th name, so this table has to follow the bit
  // values of the Finding constants. Names are joined by commas in bit order, and the result is
  // empty when there are no findings.
  for (std::size_t bit = 0; bit < std::size(kNames); bit++)
  {
    if (m_findings & (1u << bit))
    {
      if (!names.empty())
        names += ',';
      names += kNames[bit];
    }
  }
  return names;
}
