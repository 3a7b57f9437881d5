// The one way the program writes HTML (the web administration, the service's status page):
// every value put into a page is escaped unless it is wrapped in Raw, which only the page
// code's own literal markup uses.
//
// Threads: a writer belongs to the request that builds its page (one connection thread).
#ifndef VELMORA_TEXT_HTML_WRITER_H
#define VELMORA_TEXT_HTML_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Markup written as it is: the page code's own literals and fragments this writer built.
struct Raw
{
  std::string_view text;
};

// text with &, <, >, " and ' written as character references.
std::string escapeHtml(std::string_view text);
// text percent-encoded for a query value (everything but A-Z a-z 0-9 - . _ ~).
std::string encodeQueryValue(std::string_view text);

class HtmlWriter
{
public:
  // Writes format, each "{}" replaced by the next value: text escaped, Raw as it is, numbers
  // in decimal. Fewer values than "{}" leave the rest empty; extra values are dropped.
  template <class... Values> HtmlWriter &put(std::string_view format, const Values &...values)
  {
    std::vector<std::string> pieces;
    pieces.reserve(sizeof...(values));
    (pieces.push_back(piece(values)), ...);
    interpolate(format, pieces);
    return *this;
  }
  // Writes text escaped.
  HtmlWriter &text(std::string_view text);
  // The page so far.
  const std::string &str() const { return m_out; }

private:
  static std::string piece(const Raw &raw) { return std::string(raw.text); }
  static std::string piece(std::string_view text) { return escapeHtml(text); }
  static std::string piece(const std::string &text) { return escapeHtml(text); }
  static std::string piece(const char *text) { return escapeHtml(text ? text : ""); }
  static std::string piece(std::int64_t number) { return std::to_string(number); }
  static std::string piece(int number) { return std::to_string(number); }
  static std::string piece(unsigned number) { return std::to_string(number); }
  static std::string piece(unsigned long number) { return std::to_string(number); }
  void interpolate(std::string_view format, const std::vector<std::string> &pieces);

  std::string m_out;
};

} // namespace velmora

#endif
