// CXmlDocument: parsing and its findings, navigation, GetText decoding, in-place edits with
// their exact placement, and the element table staying true to the text after every edit.
#include "persistence/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Index = CXmlDocument::Index;

// One element's offsets and tag lengths plus its nesting depth; the defaulted comparison lets two
// whole tables be compared field by field.
struct Extent
{
  std::size_t start, length, startTag, endTag;
  int depth;
  bool operator==(const Extent &) const = default;
};

// Depth-first, parent before children, from the children of parent; index 0 stands for the whole
// document, and a zero index ends a sibling chain. The parent and back links are checked on the
// way.
void collect(const CXmlDocument &doc, Index parent, int depth, std::vector<Extent> &out)
{
  for (Index i = doc.GetElement(parent)->firstChild; i; i = doc.GetElement(i)->nextSibling)
  {
    const CXmlDocument::Element *e = doc.GetElement(i);
    EXPECT_EQ(e->parent, parent);
    if (e->nextSibling)
      EXPECT_EQ(doc.GetElement(e->nextSibling)->prevSibling, i);
    out.push_back({e->start, e->length, e->startTagLength, e->endTagLength, depth});
    collect(doc, i, depth + 1, out);
  }
}

// The table of an edited document equals the table a fresh parse of its text builds.
void expectTableMatchesText(const CXmlDocument &doc)
{
  // A fresh parse of the edited text is the reference: an edit that changes the text but leaves
  // any later element's start or length stale gives a different table.
  CXmlDocument fresh;
  EXPECT_TRUE(fresh.SetDocumentText(doc.GetDocumentText())) << doc.GetDocumentText();
  std::vector<Extent> edited, parsed;
  collect(doc, 0, 0, edited);
  collect(fresh, 0, 0, parsed);
  EXPECT_EQ(edited, parsed) << doc.GetDocumentText();
  // Element 0 must span the whole text after every edit, so each insertion or removal has to
  // update its length too.
  EXPECT_EQ(doc.GetElement(0)->length, doc.GetDocumentText().size());
}

std::string text(const CXmlDocument &doc)
{
  return doc.GetDocumentText();
}

TEST(XmlDocument, WorkedExampleProducesItsExactText)
{
  CXmlDocument doc;
  // Only a declaration, so this returns false with no root, yet the text is kept and the first
  // AppendElement adds root after it.
  EXPECT_FALSE(doc.SetDocumentText("<?xml version=\"1.0\" ?>\r\n")); // no root element yet
  ASSERT_TRUE(doc.AppendElement("root", ""));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.AppendElement("a", 1));
  ASSERT_TRUE(doc.AppendElement("b", "x&y"));
  // Each appended element ends with \r\n, and appending the first child to the empty root turns it
  // into a start and end tag pair with line breaks around the child.
  EXPECT_EQ(text(doc), "<?xml version=\"1.0\" ?>\r\n"
                       "<root>\r\n"
                       "<a>1</a>\r\n"
                       "<b>x&amp;y</b>\r\n"
                       "</root>\r\n");
  expectTableMatchesText(doc);
  // After an append the new element is current and the parent stays where it was.
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "b");
  EXPECT_EQ(doc.GetTagName(doc.GetParent()), "root");
}

struct ParseCase
{
  const char *text;
  bool wellFormed;
  // Finding names joined by commas in the order GetParseFindingNames gives them; empty when the
  // text is well formed.
  const char *findings;
};

TEST(XmlDocument, WellFormednessAndFindings)
{
  // The first case checks that "]>" inside an entity value and ">" inside an attribute value do
  // not end the doctype or the tag early.
  const ParseCase cases[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"]>\">]><r a='>'><!-- c --><x/>t</r>", true,
       ""},
      {"<r/><s/>", false, "root_has_sibling"},
      {"<?xml version=\"1.0\"?>\r\n<!-- only a comment -->", false, "no_root_element"},
      {"", false, "no_root_element"},
      {"<r></x></r>", false, "lone_end_tag"},
      {"<r><a><b></b></r>", false, "unended_start_tag"},
      {"<r><a>", false, "unended_start_tag,root_has_sibling"}, // a follows r once r is unended
      {"<r><a x=\"1\"</r>", false, "unterminated_tag_syntax"},
      {"<r>< a</r>", false, "first_tag_syntax"},
      {"<r><a//><b/c></r>", false, "unterminated_tag_syntax"},
      {"<r><!-- open </r>", false, "unended_start_tag,comment_tag_syntax"},
      {"<r><![CDATA[ open </r>", false, "unended_start_tag,cdata_section_syntax"},
      {"<!DOCTYPE r [ <r/>", false, "doctype_tag_syntax,no_root_element"},
      {"<r><!ELEMENT </r", false, "unended_start_tag,exclamation_tag_syntax"},
      {"<r><?pi </r>", false, "unended_start_tag,unterminated_tag_syntax"},
  };
  for (const ParseCase &c : cases)
  {
    CXmlDocument doc;
    EXPECT_EQ(doc.SetDocumentText(c.text), c.wellFormed) << c.text;
    EXPECT_EQ(doc.GetParseFindingNames(), c.findings) << c.text;
  }
  CXmlDocument doc;
  // A null pointer is refused and leaves the text empty.
  EXPECT_FALSE(doc.SetDocumentText(static_cast<const char *>(nullptr)));
  EXPECT_EQ(text(doc), "");
}

TEST(XmlDocument, UnendedElementsChildrenBecomeItsFollowingSiblings)
{
  CXmlDocument doc;
  EXPECT_FALSE(doc.SetDocumentText("<r><a><b>1</b><c/></r>"));
  ASSERT_TRUE(doc.FindNext("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext());
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "a");
  const CXmlDocument::Element *a = doc.GetElement(doc.GetCurrent());
  // "<a>" has no end tag, so the element covers only its start tag, 3 characters, and gets no
  // children; b and c become its following siblings under r.
  EXPECT_EQ(a->length, 3u);
  EXPECT_TRUE(a->flags & CXmlDocument::ElementEndTagMissing);
  EXPECT_EQ(a->firstChild, 0u);
  ASSERT_TRUE(doc.FindNext());
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "b");
  EXPECT_EQ(doc.GetText(), "1");
  ASSERT_TRUE(doc.FindNext());
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "c");
  EXPECT_FALSE(doc.FindNext());
}

TEST(XmlDocument, FindNextMatchesWholeNamesAmongFollowingSiblings)
{
  CXmlDocument doc;
  ASSERT_TRUE(doc.SetDocumentText("<s>text<portNumber>1</portNumber><!--x--><x>a</x>"
                                  "<y><x>inner</x></y><x>b</x>tail</s>"));
  ASSERT_TRUE(doc.FindNext("s"));
  ASSERT_TRUE(doc.EnterElement());
  // A failed search from before the first child leaves no current element.
  EXPECT_FALSE(doc.FindNext("port")); // a prefix is no match
  EXPECT_EQ(doc.GetCurrent(), 0u);
  ASSERT_TRUE(doc.FindNext("x"));
  EXPECT_EQ(doc.GetText(), "a");
  // Whole names are compared among following siblings only, skipping text and comments; the inner
  // x under y is never reached.
  ASSERT_TRUE(doc.FindNext("x")); // skips y and does not descend into it
  EXPECT_EQ(doc.GetText(), "b");
  Index last = doc.GetCurrent();
  Index parent = doc.GetParent();
  // A failed search keeps both the current element and the parent, so the caller's position
  // survives a miss.
  EXPECT_FALSE(doc.FindNext("x"));
  EXPECT_EQ(doc.GetCurrent(), last);
  EXPECT_EQ(doc.GetParent(), parent);
  // SetPosition(parent, 0, 0) goes back to before the first child; both "" and a null name then
  // match the next element of any name.
  ASSERT_TRUE(doc.SetPosition(parent, 0, 0));
  ASSERT_TRUE(doc.FindNext(""));
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "portNumber");
  ASSERT_TRUE(doc.FindNext(static_cast<const char *>(nullptr)));
  EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "x");
}

TEST(XmlDocument, EnterLeaveAndPositionChecks)
{
  CXmlDocument doc;
  ASSERT_TRUE(doc.SetDocumentText("<r><a><b/></a><c/></r>"));
  EXPECT_FALSE(doc.EnterElement()); // no current element
  EXPECT_FALSE(doc.LeaveElement()); // top level
  ASSERT_TRUE(doc.FindNext("r"));
  Index r = doc.GetCurrent();
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("a"));
  Index a = doc.GetCurrent();
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("b"));
  Index b = doc.GetCurrent();
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetParent(), r);
  EXPECT_EQ(doc.GetCurrent(), a);
  EXPECT_EQ(doc.GetChild(), b);
  ASSERT_TRUE(doc.FindNext("c")); // continues after a
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetCurrent(), r);
  EXPECT_EQ(doc.GetParent(), 0u);

  // Positions that do not fit the table are refused and change nothing.
  EXPECT_FALSE(doc.SetPosition(0, b, 0));
  // A child is given with no current element.
  EXPECT_FALSE(doc.SetPosition(r, 0, b));
  // An index beyond the table is refused.
  EXPECT_FALSE(doc.SetPosition(9999, 0, 0));
  EXPECT_EQ(doc.GetCurrent(), r);
  // Accepted because b is a child of a.
  EXPECT_TRUE(doc.SetPosition(a, b, 0));
  EXPECT_TRUE(doc.Rewind());
  EXPECT_EQ(doc.GetCurrent(), 0u);
  // After Rewind there is no current element, and GetText on nothing gives an empty string.
  EXPECT_EQ(doc.GetText(), "");
}

struct TextCase
{
  const char *content;
  const char *expected;
};

TEST(XmlDocument, GetTextDecodesReferencesAndCdata)
{
  // Unknown or malformed references, zero, values above the Unicode range and overflowing numbers
  // are left as written; a surrogate pair given as two references joins into one character, while
  // a lone surrogate gives the same three-byte sequence as shown. CDATA contents are not decoded,
  // and comments and processing instructions are dropped.
  const TextCase cases[] = {
      {"x &amp; y<![CDATA[<z>]]>", "x & y<z>"},
      {"<b/>", ""},
      {"", ""},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"}, // a surrogate pair as two references
      {"&#xD83D;x", "\xEF\xBF\xBDx"},
      {"&#xDE00;", "\xEF\xBF\xBD"},
      {"&eacute;&copy;&nbsp;&euro;", "\xC3\xA9\xC2\xA9\xC2\xA0\xE2\x82\xAC"},
      {"&AElig;&zwnj;&Eacute;", "\xC3\x86\xE2\x80\x8C\xC3\x89"}, // first, last, case matters
      {"&unknown; & &amp &#; &#x; &#0; &#x110000; &#99999999999;",
       "&unknown; & &amp &#; &#x; &#0; &#x110000; &#99999999999;"},
      {"a<!-- note -->b<?pi x?>c", "abc"},
      {"<![CDATA[&amp;]]>&amp;", "&amp;&"},
      {"line\r\nnext", "line\r\nnext"},
  };
  for (const TextCase &c : cases)
  {
    CXmlDocument doc;
    doc.SetDocumentText(std::string("<a>") + c.content + "</a>");
    ASSERT_TRUE(doc.FindNext("a"));
    EXPECT_EQ(doc.GetText(), c.expected) << c.content;
  }
}

TEST(XmlDocument, SetTextReplacesOnlyTheContent)
{
  CXmlDocument doc;
  // Whitespace, the comment before s and the spacing between elements must all survive the edits
  // below.
  const std::string before = "<?xml version=\"1.0\"?>\n<!-- mine -->\n<s>\n\t<a>old</a>  <b/>\n"
                             "\t<c>k<!-- keep --></c>\n\t<d><e/></d>\n</s>\n";
  ASSERT_TRUE(doc.SetDocumentText(before));
  ASSERT_TRUE(doc.FindNext("s"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("a"));
  ASSERT_TRUE(doc.SetText("a<b>&\"'"));
  ASSERT_TRUE(doc.FindNext("b"));
  ASSERT_TRUE(doc.SetText(-42));
  ASSERT_TRUE(doc.FindNext("c"));
  // Setting "" replaces all of c's content, so the comment inside c goes too.
  ASSERT_TRUE(doc.SetText(""));
  ASSERT_TRUE(doc.FindNext("d"));
  // d has a child element, so SetText refuses and leaves it unchanged.
  EXPECT_FALSE(doc.SetText("x")); // has child elements
  EXPECT_EQ(text(doc), "<?xml version=\"1.0\"?>\n<!-- mine -->\n<s>\n\t<a>a&lt;b&gt;&amp;\"'</a>  "
                       "<b>-42</b>\n\t<c></c>\n\t<d><e/></d>\n</s>\n");
  expectTableMatchesText(doc);
  doc.Rewind();
  EXPECT_FALSE(doc.SetText("x")); // no current element
}

TEST(XmlDocument, AppendedEmptyElementTakesTextLater)
{
  CXmlDocument doc;
  doc.SetDocumentText("<r></r>");
  ASSERT_TRUE(doc.FindNext("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.AppendElement("name", ""));
  // An empty value gives a self-closing tag, and the empty r is opened with \r\n around the new
  // child; SetText later turns <name/> into a start and end tag pair.
  EXPECT_EQ(text(doc), "<r>\r\n<name/>\r\n</r>");
  ASSERT_TRUE(doc.SetText("v"));
  EXPECT_EQ(text(doc), "<r>\r\n<name>v</name>\r\n</r>");
  EXPECT_EQ(doc.GetText(), "v");
  expectTableMatchesText(doc);
}

// Placement: which element is current before AppendElement("n", "v").
TEST(XmlDocument, AppendElementPlacement)
{
  // (text, path to the parent, name of the current element or "" for none, expected text)
  struct Case
  {
    const char *before;
    const char *parent;
    const char *current;
    const char *after;
  } cases[] = {
      {"<p/>", "p", "", "<p>\r\n<n>v</n>\r\n</p>"},
      {"<p />", "p", "", "<p >\r\n<n>v</n>\r\n</p>"},
      {"<p></p>", "p", "", "<p>\r\n<n>v</n>\r\n</p>"},
      {"<p>\r\n</p>", "p", "", "<p>\r\n<n>v</n>\r\n</p>"},
      {"<p>\n  <a/>\n</p>", "p", "", "<p>\n  <a/>\n<n>v</n>\r\n</p>"},
      {"<p>\n  <a/>\n  <b/>\n</p>", "p", "a", "<p>\n  <a/>\n  <n>v</n>\r\n<b/>\n</p>"},
      {"<p><a/>text<b/></p>", "p", "a", "<p><a/><n>v</n>\r\ntext<b/></p>"},
      {"<p><a/></p>", "p", "a", "<p><a/><n>v</n>\r\n</p>"},
      {"<p/>", "", "p", "<p/><n>v</n>\r\n"},
      {"<?xml version=\"1.0\"?>", "", "", "<?xml version=\"1.0\"?><n>v</n>\r\n"},
  };
  // The new element goes right after the current element, or after the last child when none is
  // current; whitespace following that element is passed over but text is not, as the "<a/>text"
  // case shows, and a self-closing parent is opened first.
  for (const Case &c : cases)
  {
    CXmlDocument doc;
    doc.SetDocumentText(c.before);
    if (*c.parent)
    {
      ASSERT_TRUE(doc.FindNext(c.parent));
      ASSERT_TRUE(doc.EnterElement());
    }
    if (*c.current)
      ASSERT_TRUE(doc.FindNext(c.current));
    Index parent = doc.GetParent();
    ASSERT_TRUE(doc.AppendElement("n", "v")) << c.before;
    EXPECT_EQ(text(doc), c.after) << c.before;
    EXPECT_EQ(doc.GetTagName(doc.GetCurrent()), "n");
    EXPECT_EQ(doc.GetParent(), parent);
    EXPECT_EQ(doc.GetText(), "v");
    // Appending after a top-level <p/> leaves a second top-level element, which a fresh parse
    // rejects, so the table comparison is skipped only for that case.
    if (std::string(c.before) != "<p/>" || *c.parent)
      expectTableMatchesText(doc);
  }
}

TEST(XmlDocument, AppendElementRefusesBadNames)
{
  CXmlDocument doc;
  doc.SetDocumentText("<r/>");
  // Empty names, a leading digit, and names containing space, /, >, <, & or = are all refused, and
  // the text stays unchanged.
  for (const char *name : {"", "1a", "a b", "a/b", "a>b", "a<b", "a&b", "a=b"})
    EXPECT_FALSE(doc.AppendElement(name, "v")) << name;
  EXPECT_EQ(text(doc), "<r/>");
}

TEST(XmlDocument, EditsKeepOtherIndicesValid)
{
  CXmlDocument doc;
  ASSERT_TRUE(doc.SetDocumentText("<r>\n <a>1</a>\n <b>2</b>\n <c><d>3</d></c>\n</r>\n"));
  ASSERT_TRUE(doc.FindNext("r"));
  Index r = doc.GetCurrent();
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("c"));
  Index c = doc.GetCurrent();
  ASSERT_TRUE(doc.SetPosition(r, 0, 0));
  ASSERT_TRUE(doc.FindNext("a"));
  // Lengthening a's text shifts every later element; the index c saved earlier must still name c
  // below.
  ASSERT_TRUE(doc.SetText("a much longer value than before"));
  ASSERT_TRUE(doc.AppendElement("n", ""));
  ASSERT_TRUE(doc.SetText("x"));
  // Setting c as the current element through its saved index works only if the edits above kept
  // the index valid.
  ASSERT_TRUE(doc.SetPosition(r, c, 0));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("d"));
  EXPECT_EQ(doc.GetText(), "3");
  ASSERT_TRUE(doc.SetText(""));
  ASSERT_TRUE(doc.AppendElement("e", 5));
  expectTableMatchesText(doc);
  // n went after a and its following whitespace, and e went right after d inside c, each ending
  // with \r\n.
  EXPECT_EQ(text(doc), "<r>\n <a>a much longer value than before</a>\n <n>x</n>\r\n<b>2</b>\n"
                       " <c><d></d><e>5</e>\r\n</c>\n</r>\n");
}

// Each text is broken differently, with unended tags, an unclosed quote, mismatched end tags and
// stray characters; every element is walked, its text read and replaced, and a child appended.
TEST(XmlDocument, BrokenDocumentsStayNavigableAndEditable)
{
  const char *texts[] = {"<r><a>1</r>", "<r><a x='1>2</a></r>", "<a><b></a></b><c>", "</x><r/>",
                         "<r><a>1<b",   "<<<>>>&&;<r/"};
  for (const char *t : texts)
  {
    CXmlDocument doc;
    doc.SetDocumentText(t);
    // Walk everything and edit every element; nothing may break.
    for (int round = 0; round < 2; round++)
    {
      doc.Rewind();
      int steps = 0;
      while (doc.FindNext() && steps++ < 50)
      {
        doc.GetText();
        doc.SetText("v");
        if (doc.EnterElement())
        {
          doc.AppendElement("n", "w");
          doc.LeaveElement();
        }
      }
    }
    // The only check is that element 0 still spans the whole text after all the edits.
    EXPECT_EQ(doc.GetElement(0)->length, doc.GetDocumentText().size()) << t;
  }
}

} // namespace
