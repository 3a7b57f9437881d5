// CXmlDocument: the XML document class of every configuration file.
//
// Owns one text string holding the complete document (UTF-8 in memory, declaration included)
// and a table of the elements in that text. Navigation works by a position of three element
// indices (parent, current, child); edits change the text in place and keep the table up to
// date, so text that an edit does not touch keeps its exact bytes and a hand-edited file
// keeps its layout. Offsets and lengths count bytes of the UTF-8 text.
//
// Element indices are stable across edits: entry 0 stands for the document, a new element
// gets the next free index, and nothing is ever removed. Index 0 means "none".
//
// No lock: each user creates its own instance for one load or save, on one thread, and
// serialises access to the file itself.
#ifndef VELMORA_PERSISTENCE_XML_DOCUMENT_H
#define VELMORA_PERSISTENCE_XML_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CXmlDocument
{
public:
  using Index = std::uint32_t;

  // Flags of an element.
  enum ElementFlags : std::uint32_t
  {
    ElementIllFormed = 1u << 0,     // a broken tag inside
    ElementEndTagMissing = 1u << 1, // closed without its end tag (length = start tag)
  };

  // Flags of the document.
  enum DocumentFlags : std::uint32_t
  {
    DocUtf8Mark = 1u << 0, // read with, and written with, EF BB BF
    DocUtf16LE = 1u << 1,  // read with, and written with, FF FE
    DocUtf16BE = 1u << 2,  // read with, and written with, FE FF
  };

  // What the parser found wrong; the document is well-formed when none is set.
  enum ParseFindings : std::uint32_t
  {
    FindingLoneEndTag = 1u << 0,
    FindingUnendedStartTag = 1u << 1,
    FindingUnterminatedTagSyntax = 1u << 2,
    FindingFirstTagSyntax = 1u << 3,
    FindingDoctypeTagSyntax = 1u << 4,
    FindingExclamationTagSyntax = 1u << 5,
    FindingCommentTagSyntax = 1u << 6,
    FindingCdataSectionSyntax = 1u << 7,
    FindingRootHasSibling = 1u << 8,
    FindingNoRootElement = 1u << 9,
  };

  // One entry of the element table.
  struct Element
  {
    std::size_t start = 0;  // offset of '<'
    std::size_t length = 0; // from '<' to the end of the end tag
    std::size_t startTagLength = 0;
    std::size_t endTagLength = 0; // 0 for <a/> and for an element without end tag
    std::uint32_t flags = 0;
    Index parent = 0, firstChild = 0, nextSibling = 0, prevSibling = 0;
  };

  CXmlDocument();

  // Replaces the whole text (null means empty), parses it and rewinds. True when well-formed.
  bool SetDocumentText(const char *text);
  bool SetDocumentText(std::string_view text);
  // Reads a file as raw bytes, detects its encoding, converts it and parses it (rewound).
  // False when the file cannot be read, else the well-formedness of the text.
  bool LoadFile(const std::string &path);
  // As LoadFile, from the bytes of a file already in memory.
  bool LoadBytes(std::string_view bytes);
  // Writes the whole text in the document's encoding (see EncodeText). The file is replaced
  // as a whole: it is written beside its final name and renamed over it, so a failed write
  // leaves the previous file intact. False when it cannot be written.
  bool SaveFile(const std::string &path) const;
  // The bytes SaveFile writes: the byte-order mark the document was read with and the text
  // in that encoding; else the text in the encoding it declares; else UTF-8 without a mark.
  std::string EncodeText() const;

  // Sets the position. False (and nothing changes) when an index is not in the table, or
  // current is not a child of parent, or child not a child of current.
  bool SetPosition(Index parent, Index current, Index child);
  bool Rewind();
  // Finds the next sibling element (or, with no current element, the first child of the
  // parent) whose name equals name exactly; null or empty matches any. On success it becomes
  // current, its parent the parent, child cleared. On failure nothing changes.
  bool FindNext(const char *name = nullptr);
  bool FindNext(std::string_view name);
  // The current element becomes the parent, its child index the current element.
  bool EnterElement();
  // The parent becomes the current element, its parent the parent, the old current the child.
  bool LeaveElement();

  // Text content of the current element: references decoded, CDATA as it stands, comments
  // and processing instructions dropped. Empty for an element with child elements, and with
  // no current element.
  std::string GetText() const;
  // Replaces the content of the current element by the escaped text (numbers with "%d").
  // False with no current element, on an element with child elements or without end tag.
  bool SetText(std::string_view text);
  bool SetText(const char *text) { return SetText(std::string_view(text ? text : "")); }
  bool SetText(int number);
  // Inserts <name>text</name> CR LF (or <name/> CR LF for empty text) after the current
  // element, or at the end of the parent's content, and makes it current.
  bool AppendElement(std::string_view name, std::string_view text = {});
  bool AppendElement(std::string_view name, const char *text)
  {
    return AppendElement(name, std::string_view(text ? text : ""));
  }
  bool AppendElement(std::string_view name, int number);

  // Read-only views for callers and tests.
  const std::string &GetDocumentText() const { return m_text; }
  Index GetParent() const { return m_parent; }
  Index GetCurrent() const { return m_current; }
  Index GetChild() const { return m_child; }
  // Name of an element ("" for 0 or an index out of range).
  std::string_view GetTagName(Index element) const;
  const Element *GetElement(Index element) const;
  std::size_t GetElementCount() const { return m_elements.size(); }
  std::uint32_t GetDocFlags() const { return m_docFlags; }
  std::uint32_t GetParseFindings() const { return m_findings; }
  // Names of the findings set, comma-separated ("lone_end_tag,unended_start_tag").
  std::string GetParseFindingNames() const;
  // Encoding of the last file read: "UTF-8", "UTF-16LE", "UTF-16BE", the charset it declared,
  // or empty for the locale's charset.
  const std::string &GetEncoding() const { return m_encoding; }

  // Escaping of element content: & < > become &amp; &lt; &gt;.
  static std::string EscapeText(std::string_view text);
  // Decoding of character data: the five XML entities, character references (a pair of
  // references to UTF-16 surrogates joins into one character) and HTML named entities; an
  // '&' that starts no known reference stays as it is.
  static std::string DecodeText(std::string_view text);

private:
  void parse();
  Index newElement();
  void linkLastChild(Index parent, Index element, std::vector<Index> &lastChild);
  void closeUnended(Index element, std::vector<Index> &lastChild);
  bool validIndex(Index i) const { return i < m_elements.size(); }
  bool hasEndTag(const Element &e) const;
  // Updates the table after an edit changed the text length by delta: elements that start
  // at or after threshold (in the old text) move, growFrom and its ancestors grow.
  void shiftAfterEdit(std::size_t threshold, std::ptrdiff_t delta, Index growFrom);

  std::string m_text;
  std::vector<Element> m_elements; // entry 0 is the document
  Index m_parent = 0, m_current = 0, m_child = 0;
  std::uint32_t m_docFlags = 0;
  std::uint32_t m_findings = 0;
  std::string m_encoding;
};

#endif
