// CXmlDocument files: encoding detection, byte-order marks, UTF-16, legacy charsets through
// iconv, saving in the read encoding, hand-edited files keeping their bytes, failures.
#include "persistence/job_history_file.h"
#include "persistence/settings_file.h"
#include "persistence/text_encoding.h"
#include "persistence/xml_document.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

namespace fs = std::filesystem;
using velmora::JobRecord;
using velmora::SettingsValues;
using velmora::writeJobHistoryFile;
using velmora::writeSettingsFile;
using velmora::test::readFile;
using velmora::test::writeFile;

namespace {

// Fixture for these tests: every file lives in dir_, the folder the TempHomeTest base provides.
class XmlFileTest : public velmora::test::TempHomeTest
{
protected:
  // Calls without a name all reuse doc.xml, so each valueOf call overwrites it; a test that must
  // keep a saved result beside it passes its own name, such as out.xml.
  fs::path file(const char *name = "doc.xml") const { return dir_ / name; }

  // Loads bytes from a file and returns the text of element name.
  std::string valueOf(CXmlDocument &doc, const std::string &bytes, const char *name)
  {
    writeFile(file(), bytes);
    // EXPECT rather than ASSERT, so a failed load still walks the tree and returns whatever
    // GetText gives; the parse findings are printed only on failure.
    EXPECT_TRUE(doc.LoadFile(file())) << doc.GetParseFindingNames();
    // Rewind then an unnamed FindNext lands on the root, and EnterElement limits the named
    // FindNext to the root's children, whatever the document pointed at before.
    doc.Rewind();
    EXPECT_TRUE(doc.FindNext());
    EXPECT_TRUE(doc.EnterElement());
    EXPECT_TRUE(doc.FindNext(name));
    return doc.GetText();
  }
};

// Holds comments, a tab, trailing spaces and an element no settings code knows, so any save that
// rebuilt the whole text would change bytes the test compares.
const std::string kHandEdited = "<?xml version=\"1.0\" ?>\n"
                                "<!-- my settings, keep this -->\n"
                                "<settings>\n"
                                "    <portNumber>9000</portNumber>   <!-- changed by hand -->\n"
                                "\t<myOwnThing attr=\"x\">stays</myOwnThing>\n"
                                "    <workFolder>/srv/print</workFolder>\n"
                                "</settings>\n";

TEST_F(XmlFileTest, HandEditedFileKeepsEveryUntouchedByte)
{
  writeFile(file(), kHandEdited);
  CXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(file()));
  EXPECT_EQ(doc.GetEncoding(), "UTF-8");
  doc.Rewind();
  ASSERT_TRUE(doc.FindNext("settings"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("portNumber"));
  ASSERT_TRUE(doc.SetText(8868));
  ASSERT_TRUE(doc.SaveFile(file()));
  std::string expected = kHandEdited;
  // The expected file is the original with only the four digits swapped; every other byte must
  // survive the save.
  expected.replace(expected.find("9000"), 4, "8868");
  EXPECT_EQ(readFile(file()), expected);

  // Load and save without an edit: byte for byte the same.
  CXmlDocument again;
  // A second load and save with no edit must also be byte-identical, which covers the no-change
  // path separately from the edit path.
  ASSERT_TRUE(again.LoadFile(file()));
  ASSERT_TRUE(again.SaveFile(file()));
  EXPECT_EQ(readFile(file()), expected);
}

TEST_F(XmlFileTest, ByteOrderMarksAreKept)
{
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<r><v>\xC3\xA9t\xC3\xA9 \xF0\x9F\x96\xA8</v></r>\r\n";
  // For each case: the bytes on disk, the name GetEncoding reports, and the flag GetDocFlags
  // reports for its byte-order mark (0 when none).
  struct Case
  {
    std::string bytes;
    const char *encoding;
    std::uint32_t flag;
  } cases[] = {
      {text, "UTF-8", 0},
      {"\xEF\xBB\xBF" + text, "UTF-8", CXmlDocument::DocUtf8Mark},
      {"\xFF\xFE" + velmora::xml::utf8ToUtf16(text, false), "UTF-16LE", CXmlDocument::DocUtf16LE},
      {"\xFE\xFF" + velmora::xml::utf8ToUtf16(text, true), "UTF-16BE", CXmlDocument::DocUtf16BE},
  };
  for (const Case &c : cases)
  {
    CXmlDocument doc;
    EXPECT_EQ(valueOf(doc, c.bytes, "v"), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x96\xA8") << c.encoding;
    EXPECT_EQ(doc.GetEncoding(), c.encoding);
    EXPECT_EQ(doc.GetDocFlags(), c.flag);
    // All four cases share one UTF-8 document text without the mark, while SaveFile must restore
    // each case's exact bytes, mark and UTF-16 order included.
    EXPECT_EQ(doc.GetDocumentText(), text);
    ASSERT_TRUE(doc.SaveFile(file("out.xml")));
    EXPECT_EQ(readFile(file("out.xml")), c.bytes) << c.encoding;
  }
}

TEST_F(XmlFileTest, Utf16FileEditedInPlace)
{
  // CRLF line breaks inside UTF-16, so the edit must keep the document's own line-break style
  // after re-encoding.
  const std::string text = "<r>\r\n<a>1</a>\r\n</r>\r\n";
  writeFile(file(), "\xFF\xFE" + velmora::xml::utf8ToUtf16(text, false));
  CXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(file()));
  ASSERT_TRUE(doc.FindNext("r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindNext("a"));
  // The expected output shows the new element after <a>, with the same CRLF before </r>.
  ASSERT_TRUE(doc.AppendElement("b", "\xE2\x82\xAC"));
  ASSERT_TRUE(doc.SaveFile(file()));
  EXPECT_EQ(readFile(file()),
            "\xFF\xFE" + velmora::xml::utf8ToUtf16(
                             "<r>\r\n<a>1</a>\r\n<b>\xE2\x82\xAC</b>\r\n</r>\r\n", false));
}

TEST_F(XmlFileTest, DeclaredLegacyCharsetIsReadAndWrittenBack)
{
  // windows-1252: e acute, euro sign, curly quote.
  const std::string bytes = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n"
                            "<r><v>caf\xE9 \x80 \x93</v><w/></r>\r\n";
  CXmlDocument doc;
  EXPECT_EQ(valueOf(doc, bytes, "v"), "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9C");
  EXPECT_EQ(doc.GetEncoding(), "windows-1252");
  ASSERT_TRUE(doc.SaveFile(file("same.xml")));
  // An unedited save re-encodes into the declared charset and must reproduce the input exactly.
  EXPECT_EQ(readFile(file("same.xml")), bytes);

  // A character the charset cannot hold becomes a character reference, and reads back.
  ASSERT_TRUE(doc.FindNext("w"));
  ASSERT_TRUE(doc.SetText("\xE2\x84\xA2 \xE4\xB8\xAD"));
  ASSERT_TRUE(doc.SaveFile(file("more.xml")));
  // Of the two new characters, only the second lacks a byte in windows-1252, so only it is written
  // as a decimal character reference.
  EXPECT_NE(readFile(file("more.xml")).find("<w>\x99 &#20013;</w>"), std::string::npos);
  CXmlDocument back;
  // Loading the saved file must turn both the single byte and the reference back into the same
  // UTF-8.
  EXPECT_EQ(valueOf(back, readFile(file("more.xml")), "w"), "\xE2\x84\xA2 \xE4\xB8\xAD");
}

TEST_F(XmlFileTest, OtherIanaCharsets)
{
  // Each case gives the charset name as declared, the element's bytes in that charset, and the
  // UTF-8 that reading must yield; the x-sjis row expects the same result as Shift_JIS.
  struct Case
  {
    const char *charset;
    std::string value; // in that charset
    const char *utf8;
  } cases[] = {
      {"ISO-8859-1", "\xE4\xF6\xFC", "\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"x-sjis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"GB2312", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"KOI8-R", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
  };
  for (const Case &c : cases)
  {
    std::string bytes = std::string("<?xml version=\"1.0\" encoding=\"") + c.charset +
                        "\"?><r><v>" + c.value + "</v></r>";
    CXmlDocument doc;
    EXPECT_EQ(valueOf(doc, bytes, "v"), c.utf8) << c.charset;
    // EncodeText must give back the input bytes unchanged, so reading followed by re-encoding
    // round-trips each charset.
    EXPECT_EQ(doc.EncodeText(), bytes) << c.charset;
  }
}

TEST_F(XmlFileTest, HtmlMetaCharset)
{
  // No XML declaration: the charset can only come from the meta element's content attribute.
  const std::string bytes =
      "<html><head><title>t</title><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=ISO-8859-2\"></meta></head><body>\xB1</body></html>";
  CXmlDocument doc;
  EXPECT_EQ(valueOf(doc, bytes, "body"), "\xC4\x85");
  EXPECT_EQ(doc.GetEncoding(), "ISO-8859-2");
}

TEST_F(XmlFileTest, UndeclaredBytesThatAreNotUtf8UseTheLocaleCharset)
{
  // The tests run in the C locale, whose ASCII cannot be the source: Windows-1252 is used.
  const std::string bytes = "<?xml version=\"1.0\" ?>\r\n<r><v>Gr\xFC\xDF"
                            "e \x80</v></r>\r\n";
  CXmlDocument doc;
  EXPECT_EQ(valueOf(doc, bytes, "v"), "Gr\xC3\xBC\xC3\x9F"
                                      "e \xE2\x82\xAC");
  // Undeclared bytes that are not UTF-8 report an empty encoding and no flags, unlike a valid
  // UTF-8 file, which reports "UTF-8".
  EXPECT_EQ(doc.GetEncoding(), "");
  EXPECT_EQ(doc.GetDocFlags(), 0u);
  // Nothing declared: written back as UTF-8, and read back the same.
  ASSERT_TRUE(doc.SaveFile(file("out.xml")));
  CXmlDocument back;
  EXPECT_EQ(valueOf(back, readFile(file("out.xml")), "v"), "Gr\xC3\xBC\xC3\x9F"
                                                           "e \xE2\x82\xAC");
  // The saved file is now valid UTF-8, so the second load detects "UTF-8".
  EXPECT_EQ(back.GetEncoding(), "UTF-8");
}

TEST_F(XmlFileTest, InvalidBytesInADeclaredEncodingBecomeReplacementCharacters)
{
  CXmlDocument doc;
  EXPECT_EQ(valueOf(doc,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><v>a\xFF"
                    "b\xC3</v></r>",
                    "v"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  CXmlDocument utf16;
  // An unpaired surrogate and an odd last byte.
  std::string bytes = "\xFF\xFE" + velmora::xml::utf8ToUtf16("<r><v>x", false) +
                      std::string("\x00\xD8", 2) + velmora::xml::utf8ToUtf16("</v></r>", false) +
                      std::string(1, '\0');
  EXPECT_EQ(valueOf(utf16, bytes, "v"), "x\xEF\xBF\xBD");
  CXmlDocument sjis;
  // Only the first three bytes are compared.
  EXPECT_EQ(valueOf(sjis, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r><v>\x93</v></r>", "v")
                .substr(0, 3),
            "\xEF\xBF\xBD");
}

TEST_F(XmlFileTest, UnusableDeclarationsFallBackToDetection)
{
  struct Case
  {
    const char *declared;
    const char *encoding;
  } cases[] = {
      {"no-such-charset", "UTF-8"},
      {"UTF-8//IGNORE", "UTF-8"}, // not a charset name
      {"UTF-16", "UTF-8"},        // readable as ASCII, so it is not UTF-16
      {"utf8", "utf8"},
  };
  for (const Case &c : cases)
  {
    CXmlDocument doc;
    std::string bytes = std::string("<?xml version=\"1.0\" encoding=\"") + c.declared +
                        "\"?><r><v>\xC3\xA9</v></r>";
    EXPECT_EQ(valueOf(doc, bytes, "v"), "\xC3\xA9") << c.declared;
    EXPECT_EQ(doc.GetEncoding(), c.encoding) << c.declared;
    // Whether or not the declaration was used, EncodeText must return the input bytes unchanged.
    EXPECT_EQ(doc.EncodeText(), bytes) << c.declared;
  }
  std::string longName(120, 'a');
  // A 120-character name yields an empty iconv name.
  EXPECT_EQ(velmora::xml::iconvCharsetName(longName), "");
}

TEST_F(XmlFileTest, FilesThatCannotBeReadOrWritten)
{
  CXmlDocument doc;
  // Text set before the failed calls lets the check at the end show that no failed load or save
  // changed the document.
  doc.SetDocumentText("<r>keep</r>");
  EXPECT_FALSE(doc.LoadFile(file("missing.xml")));
  EXPECT_FALSE(doc.LoadFile(dir_)); // a folder
  EXPECT_FALSE(doc.SaveFile((dir_ / "no" / "such" / "folder.xml").string()));
  fs::create_directories(file("taken"));
  EXPECT_FALSE(doc.SaveFile(file("taken")));
  EXPECT_EQ(doc.GetDocumentText(), "<r>keep</r>");
  // Nothing is left behind: only the folders of this test.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(dir_))
  {
    (void)e;
    entries++;
  }
  // Only the fixture's two folders and "taken" exist; a leftover temporary file from the failed
  // saves would raise the count.
  EXPECT_EQ(entries, 3); // program, home, taken
}

TEST_F(XmlFileTest, TwoRootsOrNoRootLoadButReportFalse)
{
  // Two roots: LoadFile reports false but still loads the content, as the search for "b" shows.
  writeFile(file(), "<a>1</a><b>2</b>");
  CXmlDocument doc;
  EXPECT_FALSE(doc.LoadFile(file()));
  ASSERT_TRUE(doc.FindNext("b"));
  EXPECT_EQ(doc.GetText(), "2");
  writeFile(file(), "just text");
  EXPECT_FALSE(doc.LoadFile(file()));
  writeFile(file(), "");
  EXPECT_FALSE(doc.LoadFile(file()));
}

TEST_F(XmlFileTest, SavingKeepsTheFilesPermissions)
{
  writeFile(file(), "<r/>");
  // Owner read and write only, so a save that replaced the file with default permissions would
  // fail the check.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  CXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(file()));
  ASSERT_TRUE(doc.SaveFile(file()));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A write that fails part-way (a full disk, a file size limit) reports the failure and leaves
// the file as it was: never a truncated one in its place, nor a temporary file beside it.
TEST_F(XmlFileTest, AFailedWriteLeavesThePreviousFile)
{
  SettingsValues settings;
  settings.workFolder = "/srv/print";
  SettingsValues longer = settings;
  // A 4000-character folder name makes the second settings file far longer than the first.
  longer.workFolder = "/srv/" + std::string(4000, 'w');
  std::vector<JobRecord> jobs(2);
  jobs[0].jobId = "A0000001";
  jobs[1].jobId = "A0000002";
  std::vector<JobRecord> more = jobs;
  // Pads the history to 40 records with copies of the first, so the second write is larger.
  more.resize(40, jobs[0]);
  const struct
  {
    const char *name;
    std::function<bool(const std::string &)> good, bigger;
  } cases[] = {
      {"Settings.xml", [&](const std::string &p) { return writeSettingsFile(p, settings); },
       [&](const std::string &p) { return writeSettingsFile(p, longer); }},
      {"PrinterJob.xml", [&](const std::string &p) { return writeJobHistoryFile(p, jobs); },
       [&](const std::string &p) { return writeJobHistoryFile(p, more); }},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name).string();
    ASSERT_TRUE(c.good(path));
    const std::string before = readFile(path);
    EXPECT_EQ(
        velmora::test::resultWithFileSizeLimit(before.size() + 16, [&] { return c.bigger(path); }),
        0);
    EXPECT_EQ(readFile(path), before);
    std::vector<std::string> names;
    // Regular files only, so the fixture's folders are not counted but any leftover temporary file
    // would be.
    for (const auto &entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file())
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.name});
    // Removed so that the next case's listing sees only its own file.
    fs::remove(path);
  }
}

} // namespace
