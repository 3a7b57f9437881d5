// The zone file fragment: master file escaping of instance names and TXT strings, the checks
// of domains and host names, and the records of printers whose names collide or whose host
// lies outside the domain. named-checkzone, named, dig and ippfind read real fragments in
// tests/app/e2e/dns_zone_e2e_test.sh.
#include "service/dnssd/dnssd_registration.h"
#include "service/dnssd/dnssd_txt.h"
#include "service/dnssd/dnssd_zone.h"

#include "dnssd_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Labels escape space, dot, backslash, quote and the master-file specials ( ) ; @ $ with a
// backslash, and write bytes outside printable ASCII as three decimal digits; quoted strings
// escape only backslash, quote and those bytes, and a comma needs no escape in either.
TEST(DnsText, LabelsAndStringsEscapeWhatAMasterFileReadsSpecially)
{
  const struct
  {
    const char *bytes, *label, *string;
  } cases[] = {
      {"Front Desk", "Front\\032Desk", "\"Front Desk\""},
      {"a.b,c", "a\\.b,c", "\"a.b,c\""},
      {"back\\slash", "back\\\\slash", "\"back\\\\slash\""},
      {"say \"hi\"", "say\\032\\\"hi\\\"", "\"say \\\"hi\\\"\""},
      {"(x);@$", "\\(x\\)\\;\\@\\$", "\"(x);@$\""},
      {"caf\xC3\xA9", "caf\\195\\169", "\"caf\\195\\169\""},
      {"tab\tend\x7F", "tab\\009end\\127", "\"tab\\009end\\127\""},
      // "\032" takes three digits: a digit after it stays a digit.
      {" 2", "\\0322", "\" 2\""},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(dns_label_text(c.bytes), c.label) << c.bytes;
    EXPECT_EQ(dns_character_string(c.bytes), c.string) << c.bytes;
  }
}

// A trailing dot is dropped and case is kept, and underscores are allowed in domains; an empty
// name, the root, an empty label, a space and non-ASCII bytes are refused with an error message.
TEST(DnsNames, DomainsAndHostsAreCheckedAndMadeAbsolute)
{
  const std::string long_label(64, 'a');
  const struct
  {
    const char *text;
    const char *domain; // nullptr: refused
  } domains[] = {
      {"print.example.com", "print.example.com"},
      {"print.example.com.", "print.example.com"},
      {"_dns-sd.Example", "_dns-sd.Example"},
      {"", nullptr},
      {".", nullptr},
      {"a..b", nullptr},
      {"bad domain", nullptr},
      {"caf\xC3\xA9.test", nullptr},
  };
  for (const auto &c : domains)
  {
    std::string domain, error;
    EXPECT_EQ(dns_domain_parse(c.text, &domain, &error), c.domain ? 1 : 0) << c.text;
    if (c.domain)
      EXPECT_EQ(domain, c.domain);
    else
      EXPECT_FALSE(error.empty()) << c.text;
  }
  std::string domain, error;
  // A 64-byte label is one byte past the 63 a label may hold.
  EXPECT_EQ(dns_domain_parse(long_label + ".test", &domain, &error), 0);
  // 64 labels of "abc." add up to 256 bytes.
  std::string many_labels;
  for (int i = 0; i < 64; i++)
    many_labels += "abc.";
  EXPECT_EQ(dns_domain_parse(many_labels, &domain, &error), 0) << "longer than 255 bytes";

  // A host without a trailing dot is taken relative to the domain; with one it is absolute and the
  // dot is dropped, so "pc." stays "pc"; an underscore makes a host name invalid.
  const struct
  {
    const char *text;
    const char *host; // nullptr: refused
  } hosts[] = {
      {"pc", "pc.zone.test"},
      {"pc.", "pc"},
      {"printers.example.net", "printers.example.net"},
      {"printers.example.net.", "printers.example.net"},
      {"pc_1", nullptr},
      {"", nullptr},
  };
  for (const auto &c : hosts)
  {
    std::string host;
    error.clear();
    EXPECT_EQ(dns_host_parse(c.text, "zone.test", &host, &error), c.host ? 1 : 0) << c.text;
    if (c.host)
      EXPECT_EQ(host, c.host);
  }
}

// Only name, uuid and rp are set; location, make, model and the flags keep their defaults.
dnssd_zone_printer printer(const std::string &name, const char *uuid, const char *rp)
{
  dnssd_zone_printer p;
  p.name = name;
  p.uuid = uuid;
  p.rp = rp;
  return p;
}

// The host lies inside the domain, so the zone carries its A and AAAA records; the addresses are
// from the documentation ranges.
dnssd_zone_request request_for(std::vector<dnssd_zone_printer> printers)
{
  dnssd_zone_request request;
  request.domain = "zone.test";
  request.host = "pc.zone.test";
  request.port = 8868;
  request.pdl = "application/pdf";
  request.ttl = 120;
  request.addresses = {"192.0.2.1", "2001:db8::1"};
  request.printers = std::move(printers);
  return request;
}

// Restarts the search one byte after each match, so overlapping matches count too; a text without
// the part gives 0.
int count(const std::string &text, const std::string &part)
{
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

TEST(DnssdZone, EveryPrinterGetsItsRecordsUnderBothTypesWithTheMulticastTxtItems)
{
  // The fields in order: name, uuid, rp, location, make, model, then the colour and duplex flags.
  dnssd_zone_printer laser{
      "Laser, 2nd floor", "u-1", "ipp/print/laser", "Hall", "Acme", "P1", 1, 0};
  std::string zone, error;
  ASSERT_EQ(dnssd_zone_text(request_for({laser}), &zone, &error), 1) << error;

  // The space is escaped as \032, while the comma stays as it is.
  const std::string instance = "Laser,\\0322nd\\032floor";
  for (const char *type : {"_ipp._tcp", "_ipps._tcp"})
  {
    const std::string name = instance + "." + type + ".zone.test.";
    // Each pattern runs from newline to newline, so a count of 1 means exactly one whole record
    // line.
    EXPECT_EQ(count(zone, "\n" + std::string(type) + ".zone.test.\t120\tIN\tPTR\t" + name + "\n"),
              1);
    // Each type also gets a PTR under each of its two subtypes.
    for (const char *subtype : {"_universal", "_print"})
      EXPECT_EQ(count(zone, "\n" + std::string(subtype) + "._sub." + type +
                                ".zone.test.\t120\tIN\tPTR\t" + name + "\n"),
                1);
    EXPECT_EQ(count(zone, "\n" + name + "\t120\tIN\tSRV\t0 0 8868 pc.zone.test.\n"), 1);
    EXPECT_EQ(count(zone, "\n" + name + "\t120\tIN\tTXT\t("), 1);
  }
  EXPECT_EQ(count(zone, "\npc.zone.test.\t120\tIN\tA\t192.0.2.1\n"), 1);
  EXPECT_EQ(count(zone, "\npc.zone.test.\t120\tIN\tAAAA\t2001:db8::1\n"), 1);
  // The b and lb pointers name zone.test as a browsing domain.
  EXPECT_EQ(count(zone, "\nb._dns-sd._udp.zone.test.\t120\tIN\tPTR\tzone.test.\n"), 1);
  EXPECT_EQ(count(zone, "\nlb._dns-sd._udp.zone.test.\t120\tIN\tPTR\tzone.test.\n"), 1);

  // The TXT strings are the multicast record's items, in its order (adminurl names the host
  // the zone gives).
  TXTRecordRef ref;
  // Built with the zone's host, so its adminurl matches the one the zone writes.
  create_dnssd_txt(&ref, "pc.zone.test", 8868, laser.rp.c_str(), laser.name.c_str(),
                   laser.uuid.c_str(), laser.location.c_str(), laser.make.c_str(),
                   laser.model.c_str(), "application/pdf", laser.color, laser.duplex,
                   laser.require_login);
  std::string strings = "(";
  for (const auto &[key, value] :
       velmora::test::txtItems(TXTRecordGetBytesPtr(&ref), TXTRecordGetLength(&ref)))
    strings += "\n\t" + dns_character_string(key + "=" + value);
  strings += " )\n";
  TXTRecordDeallocate(&ref);
  // Two: the same strings, in the same order, under _ipp._tcp and under _ipps._tcp.
  EXPECT_EQ(count(zone, "\tIN\tTXT\t" + strings), 2) << zone;
  // Inside a quoted string the spaces and the comma stay literal.
  EXPECT_EQ(count(zone, "\"ty=Laser, 2nd floor\""), 2);
  // The record is larger than an answer over UDP without EDNS0 holds: the zone says so.
  EXPECT_EQ(count(zone, "can't hold it, so clients need EDNS0 or TCP"), 1);
}

// A printer that asks for a login tells clients so in its zone TXT as in its multicast record
// (air=username,password, after the other items); one that does not ask carries no air.
TEST(DnssdZone, APrinterThatAsksForALoginCarriesAirInItsTxt)
{
  const struct
  {
    int requireLogin;
    int airStrings; // one TXT a type
  } cases[] = {{1, 2}, {0, 0}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE("require_login " + std::to_string(c.requireLogin));
    dnssd_zone_printer locked = printer("Locked", "u-9", "ipp/print/locked");
    locked.require_login = c.requireLogin;
    std::string zone, error;
    ASSERT_EQ(dnssd_zone_text(request_for({locked}), &zone, &error), 1) << error;
    // air is the last string, directly before the closing parenthesis.
    EXPECT_EQ(count(zone, "\n\t\"air=username,password\" )\n"), c.airStrings) << zone;
    // No other line holds an air item.
    EXPECT_EQ(count(zone, "air="), c.airStrings) << zone;

    TXTRecordRef ref;
    create_dnssd_txt(&ref, "pc.zone.test", 8868, locked.rp.c_str(), locked.name.c_str(),
                     locked.uuid.c_str(), "", "", "", "application/pdf", 0, 0, c.requireLogin);
    const velmora::test::TxtItems multicast =
        velmora::test::txtItems(TXTRecordGetBytesPtr(&ref), TXTRecordGetLength(&ref));
    TXTRecordDeallocate(&ref);
    EXPECT_EQ(velmora::test::txtValue(multicast, "air"),
              c.requireLogin ? "username,password" : "<absent>");
    std::string strings = "(";
    for (const auto &[key, value] : multicast)
      strings += "\n\t" + dns_character_string(key + "=" + value);
    EXPECT_EQ(count(zone, "\tIN\tTXT\t" + strings + " )\n"), 2) << zone;
  }
}

TEST(DnssdZone, NamesThatCollideHostsOutsideTheDomainAndRefusals)
{
  // Two names equal in their first 63 bytes (and two that differ only in case) would be one
  // instance: the later printer takes the next name, as a multicast conflict would give it.
  const std::string stem(70, 'x');
  // Both names are 71 bytes and differ only in the last byte, so once cut to 63 bytes they are the
  // same.
  const dnssd_zone_printer first = printer(stem + "1", "u-1", "ipp/print/a");
  const dnssd_zone_printer second = printer(stem + "2", "u-2", "ipp/print/b");
  const dnssd_zone_printer upper = printer("OFFICE", "u-3", "ipp/print/c");
  const dnssd_zone_printer lower = printer("office", "u-4", "ipp/print/d");
  std::string zone, error;
  ASSERT_EQ(dnssd_zone_text(request_for({first, second, upper, lower}), &zone, &error), 1) << error;
  // The numbers 1 and 2 give the names for a first and a second try, which is what the two
  // colliding printers get.
  const std::string taken = dnssd_instance_name(first.name.c_str(), 1);
  const std::string next = dnssd_instance_name(second.name.c_str(), 2);
  // Three: the _ipp._tcp PTR and its two subtype PTRs end in the instance name, while the SRV and
  // TXT lines start with it and do not match.
  EXPECT_EQ(count(zone, "\t" + dns_label_text(taken) + "._ipp._tcp.zone.test.\n"), 3);
  EXPECT_EQ(count(zone, "\t" + dns_label_text(next) + "._ipp._tcp.zone.test.\n"), 3);
  EXPECT_EQ(count(zone, "\tOFFICE._ipp._tcp.zone.test.\n"), 3);
  // "office" differs from the earlier "OFFICE" only in case, so it takes "office (2)".
  EXPECT_EQ(count(zone, "\t" + dns_label_text("office (2)") + "._ipp._tcp.zone.test.\n"), 3);

  // A host outside the domain gets no address records there.
  dnssd_zone_request outside = request_for({first});
  outside.host = "printers.example.net";
  ASSERT_EQ(dnssd_zone_text(outside, &zone, &error), 1) << error;
  EXPECT_EQ(count(zone, "\tIN\tA\t"), 0);
  // Two: one SRV each under _ipp._tcp and _ipps._tcp, both pointing to the host outside the zone.
  EXPECT_EQ(count(zone, "\tSRV\t0 0 8868 printers.example.net.\n"), 2);

  const struct
  {
    const char *what;
    void (*change)(dnssd_zone_request &);
  } refusals[] = {
      {"an address that is none", [](dnssd_zone_request &r) { r.addresses = {"192.0.2.300"}; }},
      {"a TTL above 2^31 - 1", [](dnssd_zone_request &r) { r.ttl = DNSSD_ZONE_TTL_MAX + 1; }},
      {"port 0", [](dnssd_zone_request &r) { r.port = 0; }},
      {"a domain too long for an instance name",
       [](dnssd_zone_request &r) {
         // 30 labels of 7 bytes and "test" make a 214-byte domain; the domain itself is valid, but
         // too little of the 255-byte name limit is left for an instance label and the service
         // type.
         r.domain.clear();
         for (int i = 0; i < 30; i++)
           r.domain += "abcdef.";
         r.domain += "test";
       }},
  };
  for (const auto &refusal : refusals)
  {
    dnssd_zone_request request = request_for({first});
    refusal.change(request);
    // Preset so that the check below shows a refused request leaves the output as it was.
    zone = "untouched";
    error.clear();
    EXPECT_EQ(dnssd_zone_text(request, &zone, &error), 0) << refusal.what;
    EXPECT_FALSE(error.empty()) << refusal.what;
    EXPECT_EQ(zone, "untouched") << refusal.what;
  }
}

} // namespace
