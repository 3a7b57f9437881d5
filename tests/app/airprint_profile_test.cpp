// The configuration profile: name-based UUIDs as RFC 4122 computes them, XML escaping, and a
// profile with hostile texts read back by Python's plistlib.
#include "app/core/airprint_profile.h"

#include "tests/service/dnssd_test_support.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(AirprintProfile, UuidsAreVersion5OfTheirNamespace)
{
  // The DNS namespace of RFC 4122 and a name whose UUID Python's documentation shows.
  const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // A published name-based vector checks both the hashing and the text form: uppercase hex in
  // 8-4-4-4-12 groups.
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
  // The profile's two UUIDs come from one seed with the prefixes "profile:" and
  // "airprint-payload:", so different names in a namespace must give different UUIDs.
  EXPECT_NE(uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "a"), uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "b"));
}

TEST(AirprintProfile, XmlEscapingLeavesNothingAParserRefuses)
{
  // Each case is an input and the exact text xml_escape must return for it. A failure prints the
  // input.
  const struct
  {
    const char *text, *escaped;
  } cases[] = {
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bell\x07"
       "end",
       "bell\xEF\xBF\xBD"
       "end"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"tab\tline\n", "tab\tline\n"},
  };
  // The five markup characters become entities, and a complete UTF-8 sequence, a tab and a newline
  // pass unchanged. A control byte (0x07) and a sequence cut off at the end are each replaced by
  // the same three bytes, so no byte is left that a parser refuses.
  for (const auto &c : cases)
    EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text;
}

// A profile whose every string needs escaping is read back whole by plistlib, with each key of
// the payload in the type Apple's schema gives it, and is the same on every run.
TEST(AirprintProfile, PlistlibReadsEveryValueWithItsType)
{
  airprint_profile_request request;
  // The seed holds every markup character and a control byte, so each text built from it must be
  // escaped.
  request.seed = "pc<&>\"'\x01";
  request.address = "printers.example.net";
  request.port = 8868;
  // One path has no leading slash and one has; the expected ResourcePath values show that both
  // come out without one, and that "&" and "<" survive.
  request.resource_paths = {"ipp/print/a&b", "/ipp/print/<c>"};
  const std::string profile = airprint_profile(request);
  ASSERT_FALSE(profile.empty());
  // A second call must give the same text, so the profile is the same on every run.
  EXPECT_EQ(airprint_profile(request), profile);

  // The process id in the name keeps parallel test runs from sharing one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("velmora-profile-" + std::to_string(getpid()) + ".plist");
  velmora::test::writeFile(file, profile);
  // One line a value: key, Python type name, value.
  const char *script = R"(
import plistlib, sys
d = plistlib.load(open(sys.argv[1], 'rb'))
def show(prefix, v):
    print(prefix, type(v).__name__, v if not isinstance(v, (dict, list)) else '')
for k in sorted(d):
    show(k, d[k])
p = d['PayloadContent'][0]
for k in sorted(p):
    show('payload.' + k, p[k])
for i, item in enumerate(p['AirPrint']):
    for k in sorted(item):
        show('printer%d.%s' % (i, k), item[k])
)";
  // python3 must be on the PATH, and the run is cut off after 30 seconds.
  velmora::test::CommandResult read =
      velmora::test::runCommand({"python3", "-c", script, file.string()}, 30s);
  // The file is removed before the status is asserted, so a failed read leaves nothing behind.
  std::filesystem::remove(file);
  ASSERT_EQ(read.exitStatus, 0) << read.output;

  // Each of the six bytes after "pc" in the seed (<, &, >, ", ' and 0x01) becomes "-" in the
  // identifier.
  const std::string identifier = "org.velmora.Velmora.airprint.pc------";
  // plistlib gives the seed back unescaped in the display texts, but the control byte comes back
  // as the replacement sequence. Integers and booleans keep their types, and the payload's
  // identifier is the profile's with ".printers" added.
  const std::string expected =
      "PayloadContent list \n"
      "PayloadDescription str Adds the printers that Velmora shares on pc<&>\"'\xEF\xBF\xBD to "
      "this device's printer list, so that it prints to them from other networks too.\n"
      "PayloadDisplayName str Velmora printers on pc<&>\"'\xEF\xBF\xBD\n"
      "PayloadIdentifier str " +
      identifier +
      "\nPayloadOrganization str Velmora\n"
      "PayloadRemovalDisallowed bool False\n"
      "PayloadType str Configuration\n"
      "PayloadUUID str " +
      uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "profile:" + request.seed) +
      "\nPayloadVersion int 1\n"
      "payload.AirPrint list \n"
      "payload.PayloadDescription str The printers that Velmora shares on pc<&>\"'\xEF\xBF\xBD.\n"
      "payload.PayloadDisplayName str AirPrint\n"
      "payload.PayloadIdentifier str " +
      identifier +
      ".printers\npayload.PayloadType str com.apple.airprint\n"
      "payload.PayloadUUID str " +
      uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "airprint-payload:" + request.seed) +
      "\npayload.PayloadVersion int 1\n"
      "printer0.ForceTLS bool True\n"
      "printer0.IPAddress str printers.example.net\n"
      "printer0.Port int 8868\n"
      "printer0.ResourcePath str ipp/print/a&b\n"
      "printer1.ForceTLS bool True\n"
      "printer1.IPAddress str printers.example.net\n"
      "printer1.Port int 8868\n"
      "printer1.ResourcePath str ipp/print/<c>\n";
  // The whole listing is compared, so a missing, extra or retyped key fails too.
  EXPECT_EQ(read.output, expected);
}

} // namespace
