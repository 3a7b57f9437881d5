// Fuzzes the decoding of element content (GetText: entities, character references, HTML
// entities, CDATA, comments) and the escaping of SetText: whatever text is set reads back
// unchanged, and decoding valid UTF-8 gives valid UTF-8.
#include "persistence/text_encoding.h"
#include "text/utf8_text.h"
#include "persistence/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
  if (!condition)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char *>(data), size);
  const bool validInput = utf8_is_valid(input);

  std::string decoded = CXmlDocument::DecodeText(input);
  if (validInput)
    check(utf8_is_valid(decoded));

  CXmlDocument doc;
  doc.SetDocumentText("<a>" + std::string(input) + "</a>");
  if (doc.FindNext("a"))
  {
    std::string text = doc.GetText();
    if (validInput)
      check(utf8_is_valid(text));
  }

  CXmlDocument edit;
  check(edit.SetDocumentText("<r><v/></r>"));
  check(edit.FindNext("r") && edit.EnterElement() && edit.FindNext("v"));
  check(edit.SetText(input));
  check(edit.GetText() == input);
  check(edit.SetText("x"));
  check(edit.GetText() == "x");
  return 0;
}
