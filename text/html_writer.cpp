/*
 * Escapes text for HTML and percent-encodes query values. HtmlWriter::put first turns each value
 * into an escaped or raw piece, then interpolate puts those pieces into the format in order, all
 * appended to one growing page.
 */
#include "text/html_writer.h"

#include "text/hex_text.h"

namespace velmora {

std::string escapeHtml(std::string_view text)
{
  std::string out;
  // The input size is a lower bound, since escaping only makes text longer.
  out.reserve(text.size());
  for (char c : text)
  {
    switch (c)
    {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string encodeQueryValue(std::string_view text)
{
  std::string out;
  // Read as unsigned so that bytes of 0x80 and above come out as capital pairs: é is %C3%A9.
  for (unsigned char c : text)
  {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out += char(c);
    else
    {
      out += '%';
      append_hex(out, c);
    }
  }
  return out;
}

HtmlWriter &HtmlWriter::text(std::string_view text)
{
  m_out += escapeHtml(text);
  return *this;
}

void HtmlWriter::interpolate(std::string_view format, const std::vector<std::string> &pieces)
{
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); i++)
  {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}')
    {
      // A "{}" with no piece left writes nothing but still counts; a lone brace is copied as it
      // is.
      if (next < pieces.size())
        m_out += pieces[next];
      next++;
      // Steps over the '}'.
      i++;
    }
    else
      m_out += format[i];
  }
}

} // namespace velmora
