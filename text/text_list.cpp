// Lists in one line of text (see text_list.h).
#include "text/text_list.h"

std::vector<std::string> split_list(std::string_view text, std::string_view separators)
{
  std::vector<std::string> pieces;
  // Running until start == size lets the last piece end at the text's end; ",a,,b," yields "a" and
  // "b", since empty spans fail end > start.
  for (std::size_t start = 0; start <= text.size();)
  {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string join_list(const std::vector<std::string> &pieces, std::string_view separator)
{
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); i++)
  {
    // The separator goes only between pieces; no pieces gives an empty string.
    if (i > 0)
      text += separator;
    text += pieces[i];
  }
  return text;
}
