// The DNS update client: reading TSIG key files as tsig-keygen writes them (and refusing those
// other users can read), the server argument, and the updater against a private named on
// 127.0.0.1 whose zone takes only signed updates: two hosts that register a printer of the
// same name never touch each other's records, the host's records follow the machine's
// addresses, and a record lost from the zone comes back with the next refresh. The program's
// path (register-dns, printers, ippfind, clean stop, refused keys, a dead server) is tested
// in tests/app/e2e/dns_zone_e2e_test.sh.
#include "service/dnssd/dns_update.h"

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/private_named.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using velmora::test::readFile;
using velmora::test::writeFile;

constexpr const char *kKeyText = velmora::test::kPrivateNamedKey;

TEST(DnsTsigKey, KeyFilesAreReadAsTsigKeygenWritesThem)
{
  const struct
  {
    const char *text;
    const char *name; // nullptr: refused
    const char *algorithm;
    const char *error;
  } cases[] = {
      {kKeyText, "velmora-key", "hmac-sha256", ""},
      {"# made by hand\nkey velmora.example.com. { secret \"YWJj\"; algorithm HMAC-SHA512; };\n"
       "// end\n",
       "velmora.example.com", "hmac-sha512", ""},
      {"/* old */ key \"k\" { algorithm hmac-sha1; secret \"YWJj\"; };", "k", "hmac-sha1", ""},
      {"key \"k\" { algorithm hmac-md5; secret \"YWJj\"; };", nullptr, "", "is not supported"},
      {"key \"k\" { algorithm hmac-sha384; secret \"YWJj\"; };", nullptr, "", "is not supported"},
      {"key \"k\" { algorithm hmac-sha256; };", nullptr, "", "not base64"},
      {"key \"k\" { algorithm hmac-sha256; secret \"a b\"; };", nullptr, "", "not base64"},
      {"key \"k\" { algorithm hmac-sha256; secret \"YWJj\"; owner x; };", nullptr, "",
       "unknown key field"},
      {"key \"k\" { algorithm hmac-sha256; secret \"YWJj\"; };\nkey \"l\" { };", nullptr, "",
       "more follows"},
      {"key \"k\" { algorithm hmac-sha256; secret \"YWJj\";", nullptr, "", "not closed"},
      {"key \"bad name\" { algorithm hmac-sha256; secret \"YWJj\"; };", nullptr, "",
       "bad key name"},
      {"secret \"YWJj\";", nullptr, "", "does not hold a key clause"},
      {"", nullptr, "", "does not hold a key clause"},
  };
  for (const auto &c : cases)
  {
    dns_tsig_key key;
    std::string error;
    EXPECT_EQ(dns_tsig_key_parse(c.text, &key, &error), c.name ? 1 : 0) << c.text;
    if (c.name)
    {
      EXPECT_EQ(key.name, c.name) << c.text;
      EXPECT_EQ(key.algorithm, c.algorithm) << c.text;
    }
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

TEST(DnsTsigKey, KeyFilesThatOthersCanReadOrChangeAreRefused)
{
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("dns-key-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "velmora.key").string();
  writeFile(path, kKeyText);
  const struct
  {
    mode_t mode;
    bool taken;
  } modes[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
               {0604, false}, {0620, false}, {0602, false}, {0644, false}};
  for (const auto &m : modes)
  {
    chmod(path.c_str(), m.mode);
    dns_tsig_key key;
    std::string error;
    EXPECT_EQ(dns_tsig_key_read(path, &key, &error), m.taken ? 1 : 0) << std::oct << m.mode;
    if (m.taken)
      EXPECT_EQ(key.secret, "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA==");
    else
      EXPECT_NE(error.find("can be read or changed by other users"), std::string::npos) << error;
  }
  chmod(path.c_str(), 0600);
  // A link is not followed (its target's mode is not what was checked), nor is a folder read.
  const std::string link = (folder / "link.key").string();
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const std::string bad[] = {link, folder.string(), (folder / "none.key").string()};
  for (const std::string &other : bad)
  {
    dns_tsig_key key;
    std::string error;
    EXPECT_EQ(dns_tsig_key_read(other, &key, &error), 0) << other;
    EXPECT_FALSE(error.empty());
  }
  std::filesystem::remove_all(folder);
}

TEST(DnsServer, ServersWithAndWithoutPorts)
{
  const struct
  {
    const char *text;
    const char *host; // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 53},
      {"127.0.0.1:5300", "127.0.0.1", 5300},
      {"::1", "::1", 53},
      {"[::1]:5300", "::1", 5300},
      {"[::1]", "::1", 53},
      {"ns1.example.com:53", "ns1.example.com", 53},
      {"ns1", "ns1", 53},
      {"", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:53x", nullptr, 0},
      {"[127.0.0.1]:53", nullptr, 0},
      {"[::1:53", nullptr, 0},
      {"bad host:53", nullptr, 0},
      {"_srv.example.com", nullptr, 0},
  };
  for (const auto &c : cases)
  {
    std::string host, error;
    int port = 0;
    EXPECT_EQ(dns_server_parse(c.text, &host, &port, &error), c.host ? 1 : 0) << c.text;
    if (c.host)
    {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// Polls check every 100 ms for at most seconds.
template <typename Check> bool waitFor(int seconds, Check check);

// A server that takes the connection and never answers: the exchange ends at its timeout,
// is reported and tried again, and the stop does not wait for the server.
TEST(DnsUpdateServer, AServerThatNeverAnswersIsReportedAndRetried)
{
  int port = 0;
  int listener = velmora::test::listenLoopback(&port, 16);
  ASSERT_GE(listener, 0);
  dns_update_config c;
  c.zone = "dyn.test";
  c.server = "127.0.0.1";
  c.port = port;
  std::string error;
  ASSERT_EQ(dns_tsig_key_parse(kKeyText, &c.key, &error), 1) << error;
  c.timeout_s = 1;
  c.retry_first_ms = 100;
  c.retry_max_ms = 200;
  dns_updater *updater = dns_updater_start(c, [] { return std::vector<std::string>{"127.0.0.1"}; });
  dnssd_zone_request request;
  request.host = "pc.dyn.test";
  request.port = 8868;
  request.printers.push_back({"Office", "urn:uuid:2b8e4a0c-8a67-4d8b-9d3f-1b2c3d4e5f60",
                              "ipp/print/office", "", "Velmora", "Office", 1, 1, 0});
  dns_updater_set_request(updater, request);
  EXPECT_TRUE(waitFor(20, [&] {
    dns_update_status status = dns_updater_status(updater);
    return status.state == dns_update_state::failing &&
           status.error == "no answer from 127.0.0.1 port " + std::to_string(port);
  })) << dns_updater_status(updater).error;
  EXPECT_EQ(dns_updater_status(updater).printers, 0u);
  dns_updater_stop(updater);
  close(listener);
}

template <typename Check> bool waitFor(int seconds, Check check)
{
  for (int i = 0; i < seconds * 10; i++)
  {
    if (check())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

// A named on 127.0.0.1 serving the zone dyn.test, which it lets change only with velmora-key.
class DnsUpdateNamed : public ::testing::Test
{
protected:
  void SetUp() override
  {
    m_folder = std::filesystem::temp_directory_path() / ("dns-named-" + std::to_string(getpid()));
    std::filesystem::remove_all(m_folder);
    std::string error;
    ASSERT_TRUE(m_named.start(m_folder, &error)) << error;
    ASSERT_EQ(dns_tsig_key_read(m_named.keyFile(), &m_key, &error), 1) << error;
  }

  void TearDown() override
  {
    m_named.stop();
    std::filesystem::remove_all(m_folder);
  }

  std::string ask(const std::string &type, const std::string &name) const
  {
    return m_named.ask(type, name);
  }

  dns_update_config config()
  {
    dns_update_config c;
    c.zone = "dyn.test";
    c.server = "127.0.0.1";
    c.port = m_named.port();
    c.key = m_key;
    c.retry_first_ms = 200;
    c.retry_max_ms = 1000;
    return c;
  }

  static dnssd_zone_request request(const std::string &host, int port)
  {
    dnssd_zone_request r;
    r.host = host;
    r.port = port;
    r.pdl = "application/pdf";
    r.printers.push_back({"Office", "urn:uuid:2b8e4a0c-8a67-4d8b-9d3f-1b2c3d4e5f60",
                          "ipp/print/office", "", "Velmora", "Office", 1, 1, 0});
    return r;
  }

  std::filesystem::path m_folder;
  velmora::test::PrivateNamed m_named;
  dns_tsig_key m_key;
};

TEST_F(DnsUpdateNamed, TwoHostsNeverTouchEachOthersRecords)
{
  const std::vector<std::string> first{"127.0.0.1"}, second{"127.0.0.2"};
  dns_updater *a = dns_updater_start(config(), [first] { return first; });
  dns_updater_set_request(a, request("pc-a.dyn.test", 8868));
  ASSERT_TRUE(waitFor(
      20, [&] { return ask("SRV", "Office._ipp._tcp.dyn.test") == "0 0 8868 pc-a.dyn.test.\n"; }));

  // The second host's printer has the same name: its update is refused by the prerequisite,
  // and it takes the next name, as after a multicast name conflict; the first host's records
  // stay as they are.
  dns_updater *b = dns_updater_start(config(), [second] { return second; });
  dns_updater_set_request(b, request("pc-b.dyn.test", 8868));
  ASSERT_TRUE(waitFor(20, [&] { return dns_updater_status(b).printers == 1; }));
  EXPECT_EQ(ask("SRV", "Office\\032\\(2\\)._ipp._tcp.dyn.test"), "0 0 8868 pc-b.dyn.test.\n");
  EXPECT_EQ(ask("SRV", "Office\\032\\(2\\)._ipps._tcp.dyn.test"), "0 0 8868 pc-b.dyn.test.\n");
  EXPECT_NE(ask("TXT", "Office\\032\\(2\\)._ipp._tcp.dyn.test").find("\"ty=Office\""),
            std::string::npos);
  EXPECT_TRUE(dns_updater_status(b).conflicts.empty());
  EXPECT_EQ(ask("SRV", "Office._ipp._tcp.dyn.test"), "0 0 8868 pc-a.dyn.test.\n");
  EXPECT_EQ(ask("SRV", "Office._ipps._tcp.dyn.test"), "0 0 8868 pc-a.dyn.test.\n");
  // The server hands out the records of one name in any order.
  std::vector<std::string> pointers;
  std::istringstream answer(ask("PTR", "_ipp._tcp.dyn.test"));
  for (std::string line; std::getline(answer, line);)
    pointers.push_back(line);
  std::sort(pointers.begin(), pointers.end());
  EXPECT_EQ(pointers, (std::vector<std::string>{"Office._ipp._tcp.dyn.test.",
                                                "Office\\032\\(2\\)._ipp._tcp.dyn.test."}));
  EXPECT_EQ(ask("A", "pc-b.dyn.test"), "127.0.0.2\n");

  // The second one's stop removes its own records only.
  dns_updater_stop(b);
  EXPECT_EQ(ask("A", "pc-b.dyn.test"), "");
  EXPECT_EQ(ask("SRV", "Office\\032\\(2\\)._ipp._tcp.dyn.test"), "");
  EXPECT_EQ(ask("SRV", "Office._ipp._tcp.dyn.test"), "0 0 8868 pc-a.dyn.test.\n");
  EXPECT_EQ(ask("PTR", "_ipp._tcp.dyn.test"), "Office._ipp._tcp.dyn.test.\n");
  EXPECT_EQ(ask("PTR", "b._dns-sd._udp.dyn.test"), "dyn.test.\n");
  EXPECT_EQ(ask("A", "pc-a.dyn.test"), "127.0.0.1\n");

  // The first one's stop removes everything, the browse domain too once no printer is left.
  dns_updater_stop(a);
  for (const char *name :
       {"_ipp._tcp.dyn.test", "_ipps._tcp.dyn.test", "_print._sub._ipp._tcp.dyn.test",
        "b._dns-sd._udp.dyn.test", "lb._dns-sd._udp.dyn.test", "_services._dns-sd._udp.dyn.test"})
    EXPECT_EQ(ask("PTR", name), "") << name;
  EXPECT_EQ(ask("ANY", "Office._ipp._tcp.dyn.test"), "");
  EXPECT_EQ(ask("A", "pc-a.dyn.test"), "");
}

TEST_F(DnsUpdateNamed, RecordsFollowTheAddressesAndComeBackWithTheRefresh)
{
  // Addresses only written into the zone; nothing is sent to them.
  std::mutex lock;
  std::vector<std::string> addresses{"192.0.2.1", "2001:db8::1"};
  dns_update_config c = config();
  c.address_check_ms = 200;
  c.refresh_ms = 1500;
  dns_updater *updater = dns_updater_start(c, [&] {
    std::lock_guard<std::mutex> guard(lock);
    return addresses;
  });
  dns_updater_set_request(updater, request("pc-a.dyn.test", 8868));
  ASSERT_TRUE(waitFor(20, [&] { return ask("A", "pc-a.dyn.test") == "192.0.2.1\n"; }));
  EXPECT_EQ(ask("AAAA", "pc-a.dyn.test"), "2001:db8::1\n");
  {
    std::lock_guard<std::mutex> guard(lock);
    addresses = {"192.0.2.7"};
  }
  EXPECT_TRUE(waitFor(20, [&] { return ask("A", "pc-a.dyn.test") == "192.0.2.7\n"; }));
  EXPECT_EQ(ask("AAAA", "pc-a.dyn.test"), "");

  // Someone deletes a record: the next refresh writes it again.
  m_named.update("update delete Office._ipp._tcp.dyn.test SRV\nsend\n");
  ASSERT_EQ(ask("SRV", "Office._ipp._tcp.dyn.test"), "");
  EXPECT_TRUE(waitFor(
      20, [&] { return ask("SRV", "Office._ipp._tcp.dyn.test") == "0 0 8868 pc-a.dyn.test.\n"; }));

  // No printer left: every record goes while the updater runs on.
  dns_updater_set_request(updater, dnssd_zone_request{});
  EXPECT_TRUE(waitFor(20, [&] { return ask("PTR", "_ipp._tcp.dyn.test").empty(); }));
  EXPECT_EQ(ask("A", "pc-a.dyn.test"), "");
  EXPECT_EQ(dns_updater_status(updater).printers, 0u);
  dns_updater_stop(updater);
}

} // namespace
