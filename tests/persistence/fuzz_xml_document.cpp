// Fuzzes loading a file's bytes (encoding detection, conversion, parsing), walking and editing
// the document. Checks: the text in memory is valid UTF-8; saving and loading again gives the
// same text for UTF-8 and UTF-16 files; edits of a well-formed document keep it well-formed
// with an element table equal to a fresh parse of the edited text.
#include "persistence/text_encoding.h"
#include "text/utf8_text.h"
#include "persistence/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Index = CXmlDocument::Index;

void check(bool condition)
{
  if (!condition)
    __builtin_trap();
}

// Visits every element below the current position, depth first, with GetText on each.
void walk(CXmlDocument &doc, int depth, int &budget)
{
  while (budget-- > 0 && doc.FindNext())
  {
    std::string text = doc.GetText();
    check(utf8_is_valid(text));
    if (depth < 64 && doc.EnterElement())
    {
      walk(doc, depth + 1, budget);
      check(doc.LeaveElement());
    }
  }
}

struct Extent
{
  std::size_t start, length, startTag, endTag;
  bool operator==(const Extent &) const = default;
};

void extents(const CXmlDocument &doc, Index parent, std::vector<Extent> &out)
{
  for (Index i = doc.GetElement(parent)->firstChild; i; i = doc.GetElement(i)->nextSibling)
  {
    const CXmlDocument::Element *e = doc.GetElement(i);
    check(e->parent == parent);
    check(e->start + e->length <= doc.GetDocumentText().size());
    out.push_back({e->start, e->length, e->startTagLength, e->endTagLength});
    extents(doc, i, out);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  CXmlDocument doc;
  bool wellFormed = doc.LoadBytes(bytes);
  const std::string original = doc.GetDocumentText();
  check(utf8_is_valid(original));

  int budget = 2000;
  walk(doc, 0, budget);

  CXmlDocument again;
  again.LoadBytes(doc.EncodeText());
  if (doc.GetDocFlags() != 0 || doc.GetEncoding() == "UTF-8")
    check(again.GetDocumentText() == original);

  if (!wellFormed)
    return 0;
  // Edit: fill the root with new elements and texts taken from the input.
  doc.Rewind();
  check(doc.FindNext());
  check(doc.EnterElement());
  std::string_view piece = bytes.substr(0, 16);
  check(doc.AppendElement("f", piece));
  check(doc.SetText(bytes.substr(bytes.size() / 2, 8)));
  doc.SetPosition(doc.GetParent(), 0, 0);
  if (doc.FindNext() && doc.GetElement(doc.GetCurrent())->firstChild == 0)
    check(doc.SetText(piece) || (doc.GetElement(doc.GetCurrent())->flags != 0));
  check(doc.AppendElement("g", ""));
  check(doc.SetText(std::string(piece) + "&<>"));
  check(doc.GetText() == std::string(piece) + "&<>");

  CXmlDocument fresh;
  check(fresh.SetDocumentText(doc.GetDocumentText()));
  std::vector<Extent> edited, parsed;
  extents(doc, 0, edited);
  extents(fresh, 0, parsed);
  check(edited == parsed);
  return 0;
}
