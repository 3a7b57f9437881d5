// Encrypted printing: the server's lasting key and certificate, and IPP over TLS on the
// service's own port (from the first byte, and through an HTTP upgrade) with libcups as the
// client, beside plain IPP on the same port.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "service/ipp/printer_attributes.h"
#include "service/http/tls_transport.h"
#include "tests/service/ipp_client.h"
#include "tests/service/service_fixture.h"
#include "tests/service/test_host.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed afterwards.
class TempFolder
{
public:
  TempFolder()
  {
    char name[] = "/tmp/velmora-tls-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string file(const char *name) const { return path + "/" + name; }
  std::string path;
};

std::string fingerprint_of(const std::string &dir, const char *mdns, const char *host)
{
  tls_credentials *credentials = tls_credentials_load(dir.c_str(), mdns, host);
  std::string print = tls_credentials_fingerprint(credentials);
  tls_credentials_free(credentials);
  return print;
}

void write_text(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether the certificate file names host (DNS name, no wildcards).
bool certificate_names(const std::string &path, const char *host)
{
  std::string pem = velmora::test::readFile(path);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t datum = {(unsigned char *)pem.data(), (unsigned)pem.size()};
  bool named = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0 &&
               gnutls_x509_crt_check_hostname2(crt, host, 0);
  gnutls_x509_crt_deinit(crt);
  return named;
}

mode_t file_mode(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(TlsCredentials, MadeAtFirstStartKeptPrivateAndTheSameAfterwards)
{
  TempFolder dir;
  std::string first = fingerprint_of(dir.path, "pc.local.", "pc.example.org");
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(file_mode(dir.file(TLS_KEY_FILE_NAME)), 0600u);
  for (const char *name : {"pc.local", "pc.example.org"})
    EXPECT_TRUE(certificate_names(dir.file(TLS_CERTIFICATE_FILE_NAME), name)) << name;
  EXPECT_FALSE(certificate_names(dir.file(TLS_CERTIFICATE_FILE_NAME), "other.local"));
  EXPECT_EQ(fingerprint_of(dir.path, "pc.local.", "pc.example.org"), first);
}

// What becomes of the certificate after each change to the folder or the names: kept, or
// made anew (for the same key when only the certificate had to go). The service gets working
// credentials every time.
TEST(TlsCredentials, EachChangeKeepsOrRenewsTheCertificateAsDue)
{
  const struct
  {
    const char *name;
    std::function<void(const TempFolder &)> change;
    const char *mdns; // the mDNS host name at the next start
    bool same_print;  // the certificate is the one from before
    bool same_key;    // the key file is the one from before
  } rows[] = {
      {"nothing changed", [](const TempFolder &) {}, "pc.local.", true, true},
      {"key file garbage",
       [](const TempFolder &d) { write_text(d.file(TLS_KEY_FILE_NAME), "not a key\n"); },
       "pc.local.", false, false},
      {"key file empty", [](const TempFolder &d) { write_text(d.file(TLS_KEY_FILE_NAME), ""); },
       "pc.local.", false, false},
      {"key file gone", [](const TempFolder &d) { fs::remove(d.file(TLS_KEY_FILE_NAME)); },
       "pc.local.", false, false},
      {"certificate garbage",
       [](const TempFolder &d) { write_text(d.file(TLS_CERTIFICATE_FILE_NAME), "-----BEGIN"); },
       "pc.local.", false, true},
      {"mDNS host name changed", [](const TempFolder &) {}, "laptop.local.", false, true},
      {"key readable by others",
       [](const TempFolder &d) { chmod(d.file(TLS_KEY_FILE_NAME).c_str(), 0644); }, "pc.local.",
       true, true},
  };
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.name);
    TempFolder dir;
    std::string before = fingerprint_of(dir.path, "pc.local.", "pc");
    std::string key_before = velmora::test::readFile(dir.file(TLS_KEY_FILE_NAME));
    row.change(dir);
    std::string after = fingerprint_of(dir.path, row.mdns, "pc");
    ASSERT_EQ(after.size(), 64u);
    EXPECT_EQ(after == before, row.same_print);
    EXPECT_EQ(velmora::test::readFile(dir.file(TLS_KEY_FILE_NAME)) == key_before, row.same_key);
    EXPECT_EQ(file_mode(dir.file(TLS_KEY_FILE_NAME)), 0600u);
    EXPECT_TRUE(certificate_names(dir.file(TLS_CERTIFICATE_FILE_NAME),
                                  std::string(row.mdns).substr(0, strlen(row.mdns) - 1).c_str()));
    // What was made is kept: the start after is the same again.
    EXPECT_EQ(fingerprint_of(dir.path, row.mdns, "pc"), after);
  }
}

TEST(TlsCredentials, AFolderThatCannotKeepThemStillGivesCredentials)
{
  TempFolder dir;
  // A folder where the key file should be: nothing can be written there.
  fs::create_directories(dir.file(TLS_KEY_FILE_NAME));
  tls_credentials *credentials = tls_credentials_load(dir.path.c_str(), "pc.local.", "pc");
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(tls_credentials_fingerprint(credentials).size(), 64u);
  tls_credentials_free(credentials);
}

// A server on loopback with TLS on, one printer with both URIs.
class Encrypted : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host = std::make_unique<test_host>(
        "application/pdf,application/octet-stream",
        [this](server *srv) { tls_on = server_use_tls(srv, keys.path.c_str()); });
    ASSERT_NE(host->srv, nullptr);
    ASSERT_TRUE(tls_on);
    host->keep_content = true;
    dnsservice *printer = host->add_printer("Office", "ipp/print/office");
    add_secure_printer_uri(printer->attrs, host->srv->hostname, host->port, printer->resource);
  }

  http_t *connect(bool ipv6, http_encryption_t encryption)
  {
    return httpConnect2(ipv6 ? "::1" : "127.0.0.1", host->port, nullptr, AF_UNSPEC, encryption, 1,
                        10000, nullptr);
  }

  TempFolder keys;
  bool tls_on = false;
  std::unique_ptr<test_host> host;
};

// Every way in: TLS from the first byte, TLS through an upgrade of a plain connection
// (libcups asks with OPTIONS * and "Upgrade: TLS/1.2"), and plain IPP, over both families.
// Each prints a document that arrives byte for byte, and the job's URIs use the scheme the
// request came on.
TEST_F(Encrypted, PrintJobArrivesByteForByteOverTlsUpgradeAndPlain)
{
  const struct
  {
    const char *name;
    http_encryption_t encryption;
    bool encrypted;
  } rows[] = {
      {"TLS from the first byte", HTTP_ENCRYPTION_ALWAYS, true},
      {"upgrade to TLS", HTTP_ENCRYPTION_REQUIRED, true},
      {"plain", HTTP_ENCRYPTION_NEVER, false},
  };
  int printed = 0;
  for (const auto &row : rows)
    for (bool ipv6 : {false, true})
    {
      SCOPED_TRACE(std::string(row.name) + (ipv6 ? " over IPv6" : " over IPv4"));
      http_t *http = connect(ipv6, row.encryption);
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(httpIsEncrypted(http) != 0, row.encrypted);
      const std::string scheme = row.encrypted ? "ipps://" : "ipp://";
      const std::string uri = host->printer_uri("ipp/print/office", ipv6);

      ipp_t *attrs =
          post(http, new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, uri), "/ipp/print/office");
      ASSERT_EQ(ippGetStatusCode(attrs), IPP_STATUS_OK);
      ipp_attribute_t *uris = ippFindAttribute(attrs, "printer-uri-supported", IPP_TAG_URI);
      ipp_attribute_t *security =
          ippFindAttribute(attrs, "uri-security-supported", IPP_TAG_KEYWORD);
      ipp_attribute_t *auth =
          ippFindAttribute(attrs, "uri-authentication-supported", IPP_TAG_KEYWORD);
      ASSERT_TRUE(uris && security && auth);
      ASSERT_EQ(ippGetCount(uris), 2);
      EXPECT_EQ(std::string(ippGetString(uris, 0, nullptr)).rfind("ipp://", 0), 0u);
      EXPECT_EQ(std::string(ippGetString(uris, 1, nullptr)).rfind("ipps://", 0), 0u);
      ASSERT_EQ(ippGetCount(security), 2);
      EXPECT_STREQ(ippGetString(security, 0, nullptr), "none");
      EXPECT_STREQ(ippGetString(security, 1, nullptr), "tls");
      ASSERT_EQ(ippGetCount(auth), 2);
      EXPECT_STREQ(ippGetString(auth, 0, nullptr), "none");
      EXPECT_STREQ(ippGetString(auth, 1, nullptr), "none");
      ippDelete(attrs);

      // The document spans many TLS records and ends in a partial one.
      std::string doc = "%PDF-1.4\n";
      for (int i = 0; doc.size() < 200000u + 37u * (size_t)printed; i++)
        doc += (char)(i * 131 + printed);
      ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/pdf");
      ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
      ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << status_message(resp);
      int id = int_attr(resp, "job-id");
      EXPECT_EQ(str_attr(resp, "job-uri").rfind(scheme, 0), 0u) << str_attr(resp, "job-uri");
      ippDelete(resp);

      ipp_t *get = new_request(IPP_OP_GET_JOB_ATTRIBUTES, uri);
      ippAddInteger(get, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
      ipp_t *job = post(http, get, "/ipp/print/office");
      EXPECT_EQ(str_attr(job, "job-printer-uri").rfind(scheme, 0), 0u)
          << str_attr(job, "job-printer-uri");
      ippDelete(job);
      httpClose(http);

      ASSERT_TRUE(host->wait_events("did", (size_t)++printed));
      job_event did = host->events("did").back();
      EXPECT_EQ(did.content, doc);
    }
}

// A plain request to upgrade to anything but TLS is still refused with 501.
TEST_F(Encrypted, AnUpgradeToAnotherProtocolIsRefused)
{
  velmora_test::RawConnection c(AF_INET, host->port);
  ASSERT_TRUE(c.connected());
  c.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(c.receiveResponse().substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
}

// A TLS client (GnuTLS) on a connected socket, trusting whatever certificate the server shows:
// these tests look at what comes over the connection, not at who sent it. Reads and the
// handshake wait at most 5 s each.
class TlsClient
{
public:
  explicit TlsClient(int fd)
  {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_transport_set_int(session_, fd);
    gnutls_handshake_set_timeout(session_, 5000);
    gnutls_record_set_timeout(session_, 5000);
  }
  ~TlsClient()
  {
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
  }
  bool handshake()
  {
    int rc;
    do
      rc = gnutls_handshake(session_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc == 0;
  }
  bool send(const std::string &data)
  {
    for (size_t done = 0; done < data.size();)
    {
      ssize_t n = gnutls_record_send(session_, data.data() + done, data.size() - done);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }
  // What the server sends until it closes the connection (or nothing comes for 5 s).
  std::string receiveAll()
  {
    std::string text;
    char block[4096];
    for (int round = 0; round < 10000; round++)
    {
      ssize_t n = gnutls_record_recv(session_, block, sizeof(block));
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n <= 0)
        break;
      text.append(block, (size_t)n);
    }
    return text;
  }

private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// The status lines of the HTTP answers in a stream of answers whose bodies hold no line that
// begins with "HTTP/".
std::vector<std::string> status_lines(const std::string &stream)
{
  std::vector<std::string> lines;
  for (size_t at = 0; at < stream.size();)
  {
    size_t end = stream.find("\r\n", at);
    std::string line = stream.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("HTTP/", 0) == 0)
      lines.push_back(line);
    if (end == std::string::npos)
      break;
    at = end + 2;
  }
  return lines;
}

// Reads a plain answer's head byte by byte, so that nothing after it is taken from the socket.
std::string read_plain_head(int fd)
{
  std::string head;
  char byte;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
         recv(fd, &byte, 1, 0) == 1)
    head += byte;
  return head;
}

// What a client sends in clear after its request to switch to TLS is not taken as sent over
// TLS: a request written together with the upgrade request (as a man in the middle would
// inject one) is never answered, in clear or encrypted. Only the upgrade request and the
// requests that came over TLS get answers.
TEST_F(Encrypted, RequestsSentInClearBeforeTheHandshakeAreNotServedOverTls)
{
  for (int family : {AF_INET, AF_INET6})
  {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int fd = velmora::test::connectLoopback(host->port, family);
    ASSERT_GE(fd, 0);
    const std::string upgrade =
        "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n";
    const std::string injected = "GET /injected HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string both = upgrade + injected;
    ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), (ssize_t)both.size());
    EXPECT_EQ(read_plain_head(fd).substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    {
      TlsClient tls(fd);
      ASSERT_TRUE(tls.handshake());
      ASSERT_TRUE(tls.send("OPTIONS /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
      std::vector<std::string> answers = status_lines(tls.receiveAll());
      EXPECT_EQ(answers, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
    }
    close(fd);
  }
}

// The first bytes of a ClientHello whose record announces more than is sent: the handshake
// stalls in the server, holding its session.
std::string stalled_client_hello()
{
  std::string hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  hello += std::string(20, '\x5a');
  return hello;
}

// A server with TLS on and its own bounds for handshakes.
struct BoundedHandshakes
{
  // max_clients_per_host: the per-address connection limit, or 0 for the server's own.
  explicit BoundedHandshakes(int max_handshakes, int max_clients_per_host = 0)
  {
    host = std::make_unique<test_host>("application/pdf", [&](server *srv) {
      tls_on = server_use_tls(srv, keys.path.c_str());
      srv->limits.max_handshakes = max_handshakes;
      if (max_clients_per_host > 0)
        srv->limits.max_clients_per_host = max_clients_per_host;
      // Far beyond every wait of the tests: a connection they see closed was closed for its
      // handshake, not for its time.
      srv->limits.handshake_timeout_ms = 120000;
    });
  }
  // Waits (at most 5 s) until the server has count handshakes in progress.
  bool wait_handshakes(int count)
  {
    for (int i = 0; i < 500 && host->srv->handshakes != count; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return host->srv->handshakes == count;
  }
  TempFolder keys;
  bool tls_on = false;
  std::unique_ptr<test_host> host;
};

// Handshakes in progress are bounded: with the bound taken by stalled ClientHellos, a
// connection that begins one more (from the first byte or through an upgrade) is closed at
// once, plain requests are still answered, and once the stalled ones are gone a TLS client is
// served again.
TEST(TlsHandshakes, PastTheBoundANewHandshakeIsClosedAtOnce)
{
  const int bound = 4;
  BoundedHandshakes s(bound);
  ASSERT_NE(s.host->srv, nullptr);
  ASSERT_TRUE(s.tls_on);
  s.host->add_printer("Office", "ipp/print/office");
  std::vector<std::unique_ptr<velmora_test::RawConnection>> stalled;
  for (int i = 0; i < bound; i++)
  {
    stalled.push_back(std::make_unique<velmora_test::RawConnection>(AF_INET, s.host->port));
    ASSERT_TRUE(stalled.back()->send(stalled_client_hello()));
  }
  ASSERT_TRUE(s.wait_handshakes(bound));

  velmora_test::RawConnection one_more(AF_INET6, s.host->port);
  ASSERT_TRUE(one_more.send(stalled_client_hello()));
  EXPECT_TRUE(one_more.closedByPeer(5000));

  velmora_test::RawConnection upgrade(AF_INET, s.host->port);
  upgrade.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n");
  EXPECT_EQ(upgrade.receiveResponse().substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_TRUE(upgrade.closedByPeer(5000));

  velmora_test::RawConnection plain(AF_INET, s.host->port);
  plain.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(plain.receiveResponse().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(s.host->srv->handshakes, bound);

  stalled.clear();
  ASSERT_TRUE(s.wait_handshakes(0));
  http_t *http = httpConnect2("127.0.0.1", s.host->port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_ALWAYS,
                              1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(httpIsEncrypted(http));
  ipp_t *attrs = post(
      http, new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, s.host->printer_uri("ipp/print/office")),
      "/ipp/print/office");
  EXPECT_EQ(ippGetStatusCode(attrs), IPP_STATUS_OK);
  ippDelete(attrs);
  httpClose(http);
}

// Each address holds only its share of the handshakes in progress: two addresses that stall
// as many ClientHellos as they may open connections (the service's own bounds) have each one
// past their share closed at once (an upgrade past it is answered 503), and a TLS client
// from another address still shakes hands and is served while they stall.
TEST(TlsHandshakes, StalledHandshakesOfTwoAddressesLeaveOthersTheirs)
{
  // The connection limit per address as it is by default (the descriptor limit of the test
  // may lower the server's own).
  BoundedHandshakes s(MAX_HANDSHAKES, MAX_CLIENTS_PER_HOST);
  ASSERT_NE(s.host->srv, nullptr);
  ASSERT_TRUE(s.tls_on);
  s.host->add_printer("Office", "ipp/print/office");
  const int per_address = s.host->srv->limits.max_clients_per_host;
  ASSERT_GE(2 * per_address, MAX_HANDSHAKES) << "the bounds no longer let two addresses try";
  std::vector<std::unique_ptr<velmora_test::RawConnection>> stalled;
  for (const char *source : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < per_address; i++)
    {
      stalled.push_back(std::make_unique<velmora_test::RawConnection>(source, s.host->port));
      ASSERT_TRUE(stalled.back()->connected());
      ASSERT_TRUE(stalled.back()->send(stalled_client_hello()));
    }
  ASSERT_TRUE(s.wait_handshakes(2 * MAX_HANDSHAKES_PER_HOST));
  // Those past the share are closed as the loop comes to them (bounded: 50 rounds).
  const int past_share = 2 * (per_address - MAX_HANDSHAKES_PER_HOST);
  int closed = 0;
  for (int round = 0; round < 50 && closed < past_share; round++)
  {
    closed = 0;
    for (auto &c : stalled)
      closed += c->closedByPeer(1);
  }
  EXPECT_EQ(closed, past_share);
  // An upgrade from an address that holds its share is refused like one past the bound.
  stalled.clear(); // the closed ones and the share of 127.0.0.2 and 127.0.0.3 go
  ASSERT_TRUE(s.wait_handshakes(0));
  for (int i = 0; i < MAX_HANDSHAKES_PER_HOST; i++)
  {
    stalled.push_back(std::make_unique<velmora_test::RawConnection>("127.0.0.2", s.host->port));
    ASSERT_TRUE(stalled.back()->send(stalled_client_hello()));
  }
  ASSERT_TRUE(s.wait_handshakes(MAX_HANDSHAKES_PER_HOST));
  velmora_test::RawConnection upgrade("127.0.0.2", s.host->port);
  upgrade.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n");
  EXPECT_EQ(upgrade.receiveResponse().substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");

  int fd = velmora::test::connectLoopbackFrom(s.host->port, "127.0.0.4");
  ASSERT_GE(fd, 0);
  {
    TlsClient tls(fd);
    ASSERT_TRUE(tls.handshake());
    ASSERT_TRUE(tls.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(tls.receiveAll().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
  close(fd);
  EXPECT_EQ(s.host->srv->handshakes, MAX_HANDSHAKES_PER_HOST);
}

// A peer that sends more than any honest handshake takes (here one ClientHello announced
// larger than that, sent on record after record) has its connection closed as soon as it is
// past the bound, rather than have the server gather the message for as long as it comes.
TEST(TlsHandshakes, AHandshakeLargerThanItsBoundIsClosedAtOnce)
{
  BoundedHandshakes s(MAX_HANDSHAKES);
  ASSERT_NE(s.host->srv, nullptr);
  ASSERT_TRUE(s.tls_on);
  const struct
  {
    const char *name;
    unsigned length; // announced length of the ClientHello
  } rows[] = {
      {"twice the bound", 2 * (unsigned)TLS_HANDSHAKE_INPUT_MAX},
      {"the largest a header can announce", 0xFFFFFF},
  };
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.name);
    velmora_test::RawConnection c(AF_INET, s.host->port);
    // Records of 16 KiB, the first with the message's header, up to well past the bound
    // (sending stops when the server has closed).
    std::string first("\x16\x03\x01\x40\x00", 5);
    first += '\x01';
    first += (char)(row.length >> 16);
    first += (char)(row.length >> 8);
    first += (char)row.length;
    first += std::string(0x4000 - 4, '\x5a');
    std::string more = std::string("\x16\x03\x01\x40\x00", 5) + std::string(0x4000, '\x5a');
    bool sent = c.send(first);
    for (size_t total = first.size(); sent && total < 2 * TLS_HANDSHAKE_INPUT_MAX;
         total += more.size())
      sent = c.send(more);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
  EXPECT_TRUE(s.wait_handshakes(0));
}

} // namespace
