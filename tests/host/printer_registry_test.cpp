// The printer registry without a running service: the PC's printers, new printers' records,
// resource names, the printer list file's bytes and its reading rules.
#include "host/printer_registry.h"

#include "tests/host/host_test_support.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velmora {
namespace {

using test::StubPrinters;

class Registry : public test::TempHomeTest
{
protected:
  void SetUp() override
  {
    TempHomeTest::SetUp();
    stub = std::make_shared<StubPrinters>();
    // The stub is shared with the registry, so anything a test sets on stub after this line is
    // seen by the registry's next refresh or lookup.
    registry = std::make_unique<QVPrinterManager>(nullptr, stub);
    // Only the title of each message is kept, so a test can count what the user was shown and
    // under which heading.
    registry->showMessage = [this](const std::string &title, const std::string &) {
      messages.push_back(title);
    };
  }
  void TearDown() override
  {
    // The registry is destroyed before the temporary home is torn down, so anything it touches
    // while being destroyed still exists.
    registry.reset();
    TempHomeTest::TearDown();
  }
  // Reads the list as raw bytes, so line endings and element order are compared exactly.
  std::string listFile() const { return test::readFile(configDir() / "PrinterList.xml"); }
  void writeList(const std::string &body)
  {
    // Prefixes the same declaration and CRLF that savePrinterListIntoDisk writes, so a test
    // supplies only the body.
    test::writeFile(configDir() / "PrinterList.xml", "<?xml version=\"1.0\" ?>\r\n" + body);
  }

  std::shared_ptr<StubPrinters> stub;
  std::unique_ptr<QVPrinterManager> registry;
  std::vector<std::string> messages;
};

TEST_F(Registry, SystemPrintersAreTrimmedUniqueAndKeptWhenTheSchedulerIsDown)
{
  // Of these five entries, the unnamed one and the blank one are dropped, "Laser " is trimmed, and
  // "laser" is dropped as a duplicate of "Laser" even though its case differs.
  stub->enumeration.printers = {{std::nullopt, "file:/a"},
                                {"   ", "file:/b"},
                                {"Laser ", "file:/c"},
                                {"laser", "file:/d"},
                                {"Ink", "file:/e"}};
  registry->refreshSystemPrinters();
  EXPECT_EQ(registry->getSystemPrinterNames(), (std::vector<std::string>{"Laser", "Ink"}));
  // The count is of every entry enumerated, five, not of the two names kept.
  EXPECT_EQ(registry->enumeratedCount(), 5);

  // No printers: the names go, the count stays.
  stub->enumeration.printers.clear();
  registry->refreshSystemPrinters();
  EXPECT_TRUE(registry->getSystemPrinterNames().empty());
  EXPECT_EQ(registry->enumeratedCount(), 5);

  // The scheduler down: the user is told, the names stay as they were.
  stub->setQueues({{"Laser", {}}});
  // This refresh restores "Laser", so the failing refresh below has a name list to keep.
  registry->refreshSystemPrinters();
  stub->enumeration.status = SystemPrinterEnumeration::SchedulerUnreachable;
  registry->refreshSystemPrinters();
  EXPECT_EQ(registry->getSystemPrinterNames(), (std::vector<std::string>{"Laser"}));
  // One message for the unreachable scheduler; the empty enumeration above showed none.
  EXPECT_EQ(messages, (std::vector<std::string>{kSpoolerMessageTitle}));
}

TEST_F(Registry, NewPrintersGetTheirKindsNamesPathsAndCapabilities)
{
  // The stub's answers for "Büro" give colour 0, duplex 1 and three bins; "Gone" answers -1 for
  // each.
  stub->setQueues(
      {{"Büro", {"ipp://printer.example/ipp", 1, 0, 3}}, {"Gone", {"file:/x", -1, -1, -1}}});
  registry->addOpenOnPCPrinter();
  registry->addSaveInFolderPrinter("/home/jo/Scans");
  registry->addSaveInFolderPrinter("/home/jo/");
  registry->addOpenWithAppPrinter("/usr/bin/my.tool.sh");
  registry->addOpenWithAppPrinter("/opt/.hidden");
  registry->addPCPrinter("Büro");
  // A queue that can't be queried counts as duplex and colour capable.
  registry->addPCPrinter("Gone");

  // One row per item, in the order the adds above were made.
  struct Expected
  {
    std::int32_t kind;
    const char *title, *rp, *folder, *icon;
    int color, duplex, bins;
  };
  // Titles come from the last path part: "/home/jo/" ends in a slash and yields an empty name,
  // "my.tool.sh" loses only its last extension, and ".hidden" keeps its leading dot. Kinds are 0
  // for PC printers, 1 Open on PC, 2 Save in Folder and 3 Open With. PC printers' resource names
  // are escaped, so "Büro" becomes "B%FCro". Gone's bin count stays -1.
  const Expected expected[] = {
      {1, "Open on PC", "ipp/print/open-on-pc", "", "printer-preview", 1, 1, 1},
      {2, "Save in Folder \"Scans\"", "ipp/print/save-in-folder_Scans", "/home/jo/Scans",
       "printer-finder", 1, 1, 1},
      {2, "Save in Folder \"\"", "ipp/print/save-in-folder_", "/home/jo/", "printer-finder", 1, 1,
       1},
      {3, "Open With \"my.tool\"", "ipp/print/open-with-app_my.tool", "/usr/bin/my.tool.sh",
       "printer-finder", 1, 1, 1},
      {3, "Open With \".hidden\"", "ipp/print/open-with-app_.hidden", "/opt/.hidden",
       "printer-finder", 1, 1, 1},
      {0, "Büro", "ipp/print/pc-printer_B%FCro", "", "printer-printer", 0, 1, 3},
      {0, "Gone", "ipp/print/pc-printer_Gone", "", "printer-printer", 1, 1, -1},
  };
  std::vector<PrinterItem> items = registry->items();
  ASSERT_EQ(items.size(), std::size(expected));
  // Every UUID must be well formed, and no two items may share one.
  std::set<std::string> uuids;
  const std::regex uuidForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (std::size_t i = 0; i < items.size(); i++)
  {
    SCOPED_TRACE(expected[i].title);
    const PrinterItem &item = items[i];
    const PrinterSetting &s = item.setting;
    EXPECT_EQ(item.printerType, expected[i].kind);
    EXPECT_EQ(item.printerTitle, expected[i].title);
    EXPECT_EQ(item.printerIDName, expected[i].title);
    EXPECT_EQ(item.printerResourceURL, expected[i].rp);
    EXPECT_EQ(item.printerFolder, expected[i].folder);
    EXPECT_EQ(item.printerIcon, expected[i].icon);
    EXPECT_EQ(item.printerStatus, 0);
    EXPECT_EQ(item.printerSharing, 1);
    EXPECT_EQ(s.settings_printerName, expected[i].title);
    EXPECT_EQ(s.settings_model, expected[i].title);
    EXPECT_EQ(s.settings_rp, expected[i].rp);
    EXPECT_EQ(s.settings_folder, expected[i].folder);
    EXPECT_EQ(s.settings_printerUUID, item.printerUUID);
    // The location embeds the host name, so it is built at run time rather than fixed.
    EXPECT_EQ(s.settings_location, "Velmora on " + QVPrinterManager::getHostName() + "'s PC");
    EXPECT_EQ(s.settings_make, "Quorvane");
    EXPECT_EQ(s.settings_icon, "");
    EXPECT_EQ(s.settings_color, expected[i].color);
    EXPECT_EQ(s.settings_duplex, expected[i].duplex);
    EXPECT_EQ(s.settings_numBins, expected[i].bins);
    EXPECT_TRUE(std::regex_match(item.printerUUID, uuidForm)) << item.printerUUID;
    uuids.insert(item.printerUUID);
  }
  EXPECT_EQ(uuids.size(), items.size());
  std::vector<PrinterInfo> infos = registry->getPrinterInfoArray();
  ASSERT_EQ(infos.size(), items.size());
  // The second item's info: its title as both name and identity name, state 0 and enabled.
  EXPECT_EQ(infos[1], (PrinterInfo{"Save in Folder \"Scans\"", "Save in Folder \"Scans\"", 0, 1}));
}

TEST_F(Registry, ResourceNamesEscapeEveryUnitButTheUnreservedOnes)
{
  // Each UTF-16 unit outside letters, digits and - . _ ~ becomes %XX of its low byte, in
  // upper-case hex.
  const std::pair<const char *, const char *> cases[] = {
      {"Laser-1.A_b~z", "Laser-1.A_b~z"},
      {"My Printer", "My%20Printer"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"é", "%E9"},    // U+00E9
      {"Ā", "%00"},    // U+0100: only the low byte is kept,
      {"Ȁ", "%00"},    // so U+0200 shares its path
      {"😀", "%3D%00"}, // a surrogate pair: two units
      {"\xff", "%FD"}, // an invalid byte reads as U+FFFD
  };
  for (const auto &[text, escaped] : cases)
    EXPECT_EQ(QVPrinterManager::escapeResourceName(text), escaped) << text;
}

TEST_F(Registry, KindsTitlesAndRemovalWhileStopped)
{
  registry->addOpenOnPCPrinter();
  registry->addSaveInFolderPrinter("/srv/in");
  EXPECT_EQ(registry->getPrinterKind("Save in Folder \"in\""), 2);
  // An unknown title gives 0, the same kind as a PC printer, so 0 alone does not show that the
  // printer exists.
  EXPECT_EQ(registry->getPrinterKind("Nobody"), 0);
  EXPECT_EQ(registry->findItemByTitle("Open on PC"), std::optional<std::string>("Open on PC"));
  // Title lookup is case sensitive.
  EXPECT_EQ(registry->findItemByTitle("open on pc"), std::nullopt);

  // Renamed while stopped: the title and the registered name change, nothing else.
  EXPECT_TRUE(registry->renamePrinter("Open on PC", "Desk"));
  PrinterItem renamed = registry->items()[0];
  EXPECT_EQ(renamed.printerTitle, "Desk");
  EXPECT_EQ(renamed.setting.settings_printerName, "Desk");
  // The identity name, model and resource path keep the original title, so the printer's resource
  // URL stays the same after a rename.
  EXPECT_EQ(renamed.printerIDName, "Open on PC");
  EXPECT_EQ(renamed.setting.settings_model, "Open on PC");
  EXPECT_EQ(renamed.setting.settings_rp, "ipp/print/open-on-pc");
  EXPECT_EQ(registry->getPrinterInfoArray()[0].identityName, "Open on PC");
  // Renaming an unknown title reports failure and changes nothing.
  EXPECT_FALSE(registry->renamePrinter("Nobody", "X"));

  // Operations that need a running service change nothing.
  EXPECT_EQ(registry->enablePrinter("Desk"), 0);
  EXPECT_EQ(registry->disablePrinter("Desk"), 0);
  EXPECT_EQ(registry->registerAllPrinters(), 0);
  EXPECT_FALSE(registry->removePrinterRunning("Desk"));
  // The first removal while stopped succeeds; the second finds nothing and returns false.
  EXPECT_TRUE(registry->removePrinterStopped("Desk"));
  EXPECT_FALSE(registry->removePrinterStopped("Desk"));
  // Only the Save in Folder printer remains.
  ASSERT_EQ(registry->items().size(), 1u);
}

TEST_F(Registry, ListFileHoldsEachPrinterWithItsSettingAndInfo)
{
  registry->addOpenOnPCPrinter();
  // 1 means the list was written.
  ASSERT_EQ(registry->savePrinterListIntoDisk(), 1);
  std::string uuid = registry->items()[0].printerUUID;
  std::string host = QVPrinterManager::getHostName();
  // Every line ends in CRLF, and each printer is written in a fixed order: the item's fields, then
  // its setting, then its info.
  std::string expected = test::crlf({"<?xml version=\"1.0\" ?>", "<printerlist>", "<printer>",
                                     "<printeritem>", "<printerIDName>Open on PC</printerIDName>"});
  expected += "<printerUUID>" + uuid + "</printerUUID>\r\n";
  // Empty values are written as self-closing elements such as <printerFolder/>.
  expected += test::crlf({"<printerType>1</printerType>", "<printerTitle>Open on PC</printerTitle>",
                          "<printerResourceURL>ipp/print/open-on-pc</printerResourceURL>",
                          "<printerFolder/>", "<printerIcon>printer-preview</printerIcon>",
                          "<printerStatus>0</printerStatus>", "<printerSharing>1</printerSharing>",
                          "<printerMoreInfo/>", "</printeritem>", "<printersetting>",
                          "<settings_printerName>Open on PC</settings_printerName>"});
  expected += "<settings_printerUUID>" + uuid + "</settings_printerUUID>\r\n";
  expected += test::crlf({"<settings_folder/>", "<settings_rp>ipp/print/open-on-pc</settings_rp>",
                          "<settings_model>Open on PC</settings_model>"});
  expected += "<settings_location>Velmora on " + host + "'s PC</settings_location>\r\n";
  expected += test::crlf(
      {"<settings_make>Quorvane</settings_make>", "<settings_icon/>",
       "<settings_color>1</settings_color>", "<settings_duplex>1</settings_duplex>",
       "<settings_numBins>1</settings_numBins>", "</printersetting>", "<printerInfoArray>",
       "<name>Open on PC</name>", "<identityName>Open on PC</identityName>", "<state>0</state>",
       "<isEnabled>1</isEnabled>", "</printerInfoArray>", "</printer>", "</printerlist>"});
  EXPECT_EQ(listFile(), expected);

  // No printers: the declaration and an empty list.
  EXPECT_TRUE(registry->removePrinterStopped("Open on PC"));
  ASSERT_EQ(registry->savePrinterListIntoDisk(), 1);
  // With no items, the root element itself is self-closing.
  EXPECT_EQ(listFile(), test::crlf({"<?xml version=\"1.0\" ?>", "<printerlist/>"}));
}

// A list write that fails part-way (full disk, file size limit) is reported and leaves the
// previous list whole.
TEST_F(Registry, AFailedListWriteLeavesThePreviousList)
{
  registry->addOpenOnPCPrinter();
  ASSERT_EQ(registry->savePrinterListIntoDisk(), 1);
  const std::string before = listFile();
  for (int i = 0; i < 20; i++)
    registry->addSaveInFolderPrinter("/srv/folder-" + std::to_string(i));
  // The limit lets the file grow only 16 bytes past the old list, far less than twenty more
  // printers need, so the write must fail and report false.
  EXPECT_EQ(test::resultWithFileSizeLimit(
                before.size() + 16, [this] { return registry->savePrinterListIntoDisk() == 1; }),
            0);
  EXPECT_EQ(listFile(), before);
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(configDir()))
    names.push_back(entry.path().filename().string());
  // The failed write left no temporary or partial file beside the list.
  EXPECT_EQ(names, std::vector<std::string>{"PrinterList.xml"});
}

TEST_F(Registry, ListFileWritesSameTitlesWithTheFirstsSettingAndSkipsItemsWithoutInfo)
{
  registry->addSaveInFolderPrinter("/a/Scans");
  // A second printer of a listed title is refused; a rename can still make two alike.
  EXPECT_EQ(registry->addSaveInFolderPrinter("/b/Scans").name, "");
  registry->addSaveInFolderPrinter("/b/Other");
  // Renaming Other to the Scans title gives two items with one title.
  ASSERT_TRUE(registry->renamePrinter("Save in Folder \"Other\"", "Save in Folder \"Scans\""));
  registry->addOpenOnPCPrinter();
  std::vector<PrinterInfo> infos = registry->getPrinterInfoArray();
  // pop_back drops the last info because Open on PC was added last; an item whose title has no
  // info is left out of the file.
  infos.pop_back(); // "Open on PC" loses its info
  registry->setPrinterInfoArray(infos);
  ASSERT_EQ(registry->savePrinterListIntoDisk(), 1);
  std::string text = listFile();
  EXPECT_EQ(text.find("Open on PC"), std::string::npos);
  // Both items are written, each with the setting of the first.
  std::size_t first = text.find("<settings_folder>/a/Scans</settings_folder>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("<settings_folder>/a/Scans</settings_folder>", first + 1), std::string::npos);
  EXPECT_NE(text.find("<printerFolder>/b/Other</printerFolder>"), std::string::npos);
  EXPECT_EQ(text.find("<settings_folder>/b/Other</settings_folder>"), std::string::npos);
}

TEST_F(Registry, ListFileRoundTripsAndReadsWithDefaults)
{
  stub->setQueues({{"Laser", {"file:/dev/null", 1, 1, 2}}});
  registry->addPCPrinter("Laser");
  registry->addSaveInFolderPrinter("/srv/in");
  ASSERT_EQ(registry->savePrinterListIntoDisk(), 1);
  std::vector<PrinterItem> saved = registry->items();

  // A second manager over the same stub reads the file the first one wrote.
  QVPrinterManager again(nullptr, stub);
  ASSERT_TRUE(again.readPrinterListFromDiskAndRegister());
  std::vector<PrinterItem> read = again.items();
  ASSERT_EQ(read.size(), saved.size());
  for (std::size_t i = 0; i < read.size(); i++)
  {
    // Settings, titles and UUIDs compare equal, so a saved UUID is read back rather than made
    // anew.
    EXPECT_EQ(read[i].setting, saved[i].setting);
    EXPECT_EQ(read[i].printerTitle, saved[i].printerTitle);
    EXPECT_EQ(read[i].printerUUID, saved[i].printerUUID);
  }
  EXPECT_EQ(again.getPrinterInfoArray(), registry->getPrinterInfoArray());

  // Missing fields take their defaults; a lookup continues after the last element found.
  stub->setQueues({{"Laser", {"file:/dev/null", 1, 1, 4}}});
  writeList(test::crlf(
      {"<printerlist>",
       // no printersetting: an empty setting; a virtual printer without a bin count gets 3
       "<printer><printeritem><printerType>1</printerType><printerTitle>A</printerTitle></"
       "printeritem>"
       "<printerInfoArray><name>A</name></printerInfoArray></printer>",
       // the title stands before the type: it is not found
       "<printer><printeritem><printerTitle>B</printerTitle><printerType>2</printerType></"
       "printeritem></printer>",
       // a PC printer without a bin count asks the printer; one that is not installed is disabled
       "<printer><printeritem><printerIDName>Laser</printerIDName><printerType>0</printerType>"
       "<printerTitle>Laser</printerTitle></printeritem><printersetting><settings_numBins/></"
       "printersetting></printer>",
       "<printer><printeritem><printerIDName>Old</printerIDName><printerTitle>Old</printerTitle></"
       "printeritem>"
       "<printerInfoArray><name>Old</name><isEnabled>1</isEnabled></printerInfoArray></printer>",
       "</printerlist>"}));
  QVPrinterManager third(nullptr, stub);
  ASSERT_TRUE(third.readPrinterListFromDiskAndRegister());
  read = third.items();
  // Four items are read, one per printer element, including B and Old, which carry little.
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].printerTitle, "A");
  EXPECT_EQ(read[0].setting.settings_printerName, "");
  EXPECT_EQ(read[0].setting.settings_numBins, 3);
  // A missing UUID is generated, 36 characters long, and the same value goes into the setting.
  EXPECT_EQ(read[0].setting.settings_printerUUID, read[0].printerUUID);
  EXPECT_EQ(read[0].printerUUID.size(), 36u);
  EXPECT_EQ(read[0].printerSharing, 1);
  EXPECT_EQ(read[1].printerType, 2);
  // B's type is found, then the title search starts after it and finds nothing, so the title is
  // empty.
  EXPECT_EQ(read[1].printerTitle, "");
  // Laser's empty settings_numBins is taken from the stub's current answer, 4.
  EXPECT_EQ(read[2].setting.settings_numBins, 4);
  std::vector<PrinterInfo> infos = third.getPrinterInfoArray();
  // Info fields default too: A's info lacks isEnabled and Laser has no info at all, yet both read
  // as enabled.
  EXPECT_EQ(infos[0].isEnabled, 1);
  EXPECT_EQ(infos[2].isEnabled, 1);
  // Old's file says enabled, but the stub has no queue named Old, so it is read as disabled.
  EXPECT_EQ(infos[3].isEnabled, 0);
}

TEST_F(Registry, UnreadableListsLeaveTheRegistryEmpty)
{
  // A missing file returns false.
  EXPECT_FALSE(registry->readPrinterListFromDiskAndRegister()); // missing
  // A truncated document and one whose root is not printerlist are both refused.
  for (const char *body : {"<printerlist><printer>", "<other/>\r\n"})
  {
    writeList(body);
    EXPECT_FALSE(registry->readPrinterListFromDiskAndRegister()) << body;
  }
  // None of the failed reads added an item.
  EXPECT_TRUE(registry->items().empty());
}

} // namespace
} // namespace velmora
