// Who may connect and who may print: the allowed-clients matching (addresses against the
// machine's interfaces and against lists), the refusal at accept with real peers on loopback
// addresses, and the HTTP answers of a printer that asks for a login.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/client_access.h"
#include "service/ipp_service.h"
#include "ipp_client.h"
#include "test_host.h"

namespace {

using namespace std::chrono_literals;

// Parses the text or fails the current test with the text in the message; a refused text still
// returns the default-constructed network, so the test goes on.
access_network network(const char *text)
{
  access_network n;
  EXPECT_TRUE(access_parse_network(text, &n)) << text;
  return n;
}

// Same as network, for a single address.
access_address address(const char *text)
{
  access_address a;
  EXPECT_TRUE(access_parse_address(text, &a)) << text;
  return a;
}

TEST(AccessNetworks, ParseCidrAndRefuseAnythingElse)
{
  // Each text with its canonical form. Host bits are cleared, surrounding spaces are dropped and a
  // bare address becomes a /32 or /128. A prefix longer than the family allows, an empty, negative
  // or trailing-junk prefix, a three-part IPv4 address, an IPv4-mapped IPv6 network, a word and an
  // empty text are refused.
  const struct
  {
    const char *text;
    const char *parsed; // "" when refused
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"192.168.1.77/24", "192.168.1.0/24"}, // host bits cleared
      {" 10.0.0.0/8 ", "10.0.0.0/8"},
      {"203.0.113.5", "203.0.113.5/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::/8", "fd00::/8"},
      {"fe80::1/10", "fe80::/10"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"10.0.0.0/33", ""},
      {"fd00::/129", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/8x", ""},
      {"10.0.0/8", ""},
      {"::ffff:10.0.0.0/104", ""},
      {"local", ""},
      {"", ""},
  };
  for (const auto &c : cases)
  {
    access_network n;
    int ok = access_parse_network(c.text, &n);
    // Success must match whether a canonical form is expected, and only a parsed network is
    // compared as text.
    EXPECT_EQ(ok != 0, c.parsed[0] != 0) << c.text;
    if (ok)
      EXPECT_EQ(access_network_text(n), c.parsed) << c.text;
  }
}

// The default ("local networks") against a machine with a home Wi-Fi, a unique-local IPv6
// prefix, link-local IPv6 on interface 2, a VPN point-to-point link and a container bridge.
TEST(AccessPolicy, LocalNetworksAdmitLoopbackAndTheInterfacesSubnetsOnly)
{
  // The scope ties this prefix to interface 2, so a link-local peer has to match it by scope as
  // well as by prefix.
  access_network link_local = network("fe80::/64");
  link_local.address.scope = 2;
  const std::vector<access_network> interfaces = {
      network("192.168.1.0/24"), network("fd12:3456:789a:1::/64"), link_local,
      network("10.8.0.1/32"), // the far end of a VPN link
      network("172.17.0.0/16"),  network("2001:db8:1::/64")};
  // Under the default, loopback is always admitted and other addresses only inside an interface's
  // subnet. IPv4-mapped peers match as IPv4, the VPN /32 matches only itself, and a known scope
  // must equal the network's. The list admits only its two networks, so fd12:3456:789a:2::20
  // passes through fd00::/8 and loopback does not. ACCESS_ANY admits every peer.
  const struct
  {
    const char *peer;
    uint32_t scope;
    bool local;  // under the default policy
    bool listed; // under the list "192.168.1.0/24,fd00::/8" (which has no loopback)
  } cases[] = {
      {"127.0.0.1", 0, true, false},
      {"127.255.0.9", 0, true, false},
      {"::1", 0, true, false},
      {"::ffff:127.0.0.1", 0, true, false},
      {"192.168.1.20", 0, true, true},
      {"::ffff:192.168.1.20", 0, true, true},
      {"192.168.2.20", 0, false, false},
      {"fd12:3456:789a:1::20", 0, true, true},
      {"fd12:3456:789a:2::20", 0, false, true},
      {"fe80::1234", 2, true, false},
      {"fe80::1234", 3, false, false}, // the same address on another link
      {"fe80::1234", 0, true, false},  // scope unknown: the prefix decides
      {"10.8.0.1", 0, true, false},
      {"10.8.0.2", 0, false, false},
      {"172.17.5.5", 0, true, false},
      {"2001:db8:1::5", 0, true, false},
      {"2001:db8:2::5", 0, false, false},
      {"8.8.8.8", 0, false, false},
      {"2a00::1", 0, false, false},
  };
  // A default-constructed policy is the local-networks mode; the list is parsed with a space after
  // the comma, which the parser must accept.
  access_policy local;
  access_policy any;
  any.mode = ACCESS_ANY;
  access_policy listed;
  std::string error;
  ASSERT_TRUE(access_parse_policy("192.168.1.0/24, fd00::/8", &listed, &error)) << error;
  for (const auto &c : cases)
  {
    access_address peer = address(c.peer);
    // The scope is set after parsing, since the peer texts carry none.
    peer.scope = c.scope;
    EXPECT_EQ(access_allows(local, peer, interfaces) != 0, c.local) << c.peer << "%" << c.scope;
    EXPECT_EQ(access_allows(listed, peer, interfaces) != 0, c.listed) << c.peer;
    EXPECT_TRUE(access_allows(any, peer, interfaces)) << c.peer;
  }
}

TEST(AccessPolicy, TextRoundTripsAndBadListsAreRefused)
{
  // The mode words and the lists round-trip with outer spaces trimmed. An empty list entry, an
  // empty text, a separator other than a comma and an unknown word are refused, and each refusal
  // must fill in an error text.
  const struct
  {
    const char *text;
    const char *canonical; // "" when refused
  } cases[] = {
      {"local", "local"},
      {"any", "any"},
      {" any ", "any"},
      {"127.0.0.1/32", "127.0.0.1/32"},
      {"10.0.0.0/8,fd00::/8", "10.0.0.0/8,fd00::/8"},
      {"10.0.0.0/8,", ""},
      {"", ""},
      {"10.0.0.0/8;192.168.0.0/16", ""},
      {"anything", ""},
  };
  for (const auto &c : cases)
  {
    access_policy policy;
    std::string error;
    int ok = access_parse_policy(c.text, &policy, &error);
    EXPECT_EQ(ok != 0, c.canonical[0] != 0) << c.text;
    if (ok)
      EXPECT_EQ(access_policy_text(policy), c.canonical);
    else
      EXPECT_FALSE(error.empty()) << c.text;
  }
  std::string many;
  for (size_t i = 0; i <= ACCESS_NETWORKS_MAX; i++)
    many += (i ? "," : "") + std::string("10.0.") + std::to_string(i) + ".0/24";
  access_policy policy;
  std::string error;
  EXPECT_FALSE(access_parse_policy(many, &policy, &error));
}

// On this machine: the address of every interface that is up is admitted by the default.
TEST(AccessPolicy, EveryAddressOfThisMachineIsLocal)
{
  // The interfaces are read from the same system this test walks with getifaddrs, so each address
  // of an up interface should fall inside one of them or be loopback.
  std::vector<access_network> interfaces = access_read_interfaces();
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs *i = list; i; i = i->ifa_next)
  {
    access_address peer;
    // Entries without an address, interfaces that are down and families the converter does not
    // take are skipped and not counted.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) ||
        !access_address_from_sockaddr(i->ifa_addr, &peer))
      continue;
    // The text form is used only in the failure message.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(peer.family, peer.bytes, text, sizeof(text));
    EXPECT_TRUE(access_allows(access_policy{}, peer, interfaces)) << i->ifa_name << " " << text;
    checked++;
  }
  freeifaddrs(list);
  // At least one address must have been checked, so the test cannot pass by skipping every entry.
  EXPECT_GT(checked, 0);
}

// ---- Real peers --------------------------------------------------------------------------

// A TCP connection to the server from a chosen loopback source address.
int connect_from(const char *source, int port)
{
  // Binding a 127.0.0.x source before connecting makes the server see that address as the peer, so
  // one machine can play several clients; the server is always reached on 127.0.0.1.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons((uint16_t)port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0)
  {
    // Binding or connecting failed: the socket is closed and the caller gets -1.
    close(fd);
    return -1;
  }
  return fd;
}

// Sends text and reads until the peer closes or timeout; what came back.
std::string talk(int fd, const std::string &text, int timeout_ms = 5000)
{
  // MSG_NOSIGNAL keeps a write to a connection the server has already closed from raising SIGPIPE.
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline)
  {
    pollfd p{fd, POLLIN, 0};
    // Polling in 100 ms slices lets the loop recheck the deadline; a timeout just goes round
    // again.
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // End of stream or an error ends the read with what has come so far.
    if (n <= 0)
      break;
    answer.append(buffer, (size_t)n);
    // Stops early once the header block is complete and at least one byte follows it, unless the
    // answer says Content-Length: 0; such an answer is read until the server closes or the
    // deadline passes.
    if (answer.find("\r\n\r\n") != std::string::npos &&
        answer.find("Content-Length: 0") == std::string::npos &&
        answer.size() > answer.find("\r\n\r\n") + 4)
      break;
  }
  return answer;
}

// Whether the server closed the connection (read returns end or reset) within timeout.
bool closed_by_server(int fd, int timeout_ms)
{
  // Nothing readable within the timeout counts as still open; data counts as open, while a
  // zero-byte read or an error means the server ended or reset the connection.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0)
    return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

int served(server *srv)
{
  pthread_mutex_lock(&srv->threads_lock);
  // Adds connections already served to those still queued in waiting, read together under
  // threads_lock, so an admitted connection counts even before a thread takes it.
  int n = srv->served + cupsArrayCount(srv->waiting);
  pthread_mutex_unlock(&srv->threads_lock);
  return n;
}

// A Print-Job over libcups from 127.0.0.1 (with Basic credentials when given); the IPP
// status.
ipp_status_t print_hello(test_host &host, const char *rp, const char *authorization = nullptr)
{
  http_t *http = host.connect();
  // A failed connection is reported as service-unavailable, so callers compare only IPP statuses.
  if (!http)
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  if (authorization)
    httpSetAuthString(http, "Basic", authorization);
  ipp_t *request = new_request(IPP_OP_PRINT_JOB, host.printer_uri(rp), "jo");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  std::string document = "%PDF-1.4\n%%EOF\n";
  ipp_t *response = post(http, request, std::string("/") + rp, &document);
  // Without a response, the status returned is libcups's last error.
  ipp_status_t status = response ? ippGetStatusCode(response) : cupsLastError();
  ippDelete(response);
  httpClose(http);
  return status;
}

TEST(AllowedClients, AClientOutsideTheListIsClosedAtAcceptWhileAListedOnePrints)
{
  test_host host("application/pdf", [](server *srv) {
    access_policy policy;
    std::string error;
    ASSERT_TRUE(access_parse_policy("127.0.0.1/32", &policy, &error));
    server_set_access_policy(srv, policy);
  });
  host.add_printer("Office", "ipp/print/office");

  int outsider = connect_from("127.0.0.2", host.port);
  ASSERT_GE(outsider, 0);
  // Closed without an answer, whatever it sends: no thread, no request read.
  EXPECT_TRUE(closed_by_server(outsider, 5000));
  EXPECT_EQ(talk(outsider, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 500), "");
  close(outsider);
  // One refusal is counted, and served at 0 shows that no thread or queue entry was made for the
  // outsider.
  EXPECT_EQ(server_refused_clients(host.srv), 1);
  EXPECT_EQ(served(host.srv), 0);

  // The listed client still prints, and the test waits for one "did" event from the host.
  EXPECT_EQ(print_hello(host, "ipp/print/office"), IPP_STATUS_OK);
  EXPECT_TRUE(host.wait_events("did", 1));

  // A new policy applies to the next connection, without a restart.
  access_policy any;
  any.mode = ACCESS_ANY;
  server_set_access_policy(host.srv, any);
  // The same source as the outsider is now answered: OPTIONS gets a 200 status line, and the
  // refusal count stays at 1.
  int admitted = connect_from("127.0.0.2", host.port);
  ASSERT_GE(admitted, 0);
  std::string answer = talk(admitted, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
  close(admitted);
  EXPECT_EQ(server_refused_clients(host.srv), 1);
}

// The host's check as a test sets it: "jo:right" is the only right pair, in base64.
constexpr char kRight[] = "am86cmlnaHQ=";
constexpr char kWrong[] = "am86d3Jvbmc=";
constexpr char kOther[] = "YWw6b3RoZXI="; // "al:other", another account that may sign in
std::atomic<int> login_checks{0};
// Counts each call and accepts exactly two Authorization values, "Basic " followed by kOther or
// kRight. It writes the signed-in user into user, truncated to size, and returns 1; any other
// value returns 0.
int check_login(void *, const char *authorization, const char *, const char *, char *user,
                size_t size)
{
  login_checks++;
  if (!strcmp(authorization, (std::string("Basic ") + kOther).c_str()))
  {
    snprintf(user, size, "al");
    return 1;
  }
  if (strcmp(authorization, (std::string("Basic ") + kRight).c_str()))
    return 0;
  snprintf(user, size, "jo");
  return 1;
}

// Builds one IPP request and sends it over a raw connection from the given source, so both the
// source address and the Authorization header can be chosen. Returns only the answer's status line
// and headers, or "" when connecting fails.
std::string ipp_post(int port, const std::string &rp, ipp_op_t op, const char *authorization,
                     const char *source = "127.0.0.1", bool my_jobs = false)
{
  ipp_t *request = ippNewRequest(op);
  std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/" + rp;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
  if (my_jobs)
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  // job-id 1 goes with the two operations that name a job, and last-document with send-document.
  if (op == IPP_OP_SEND_DOCUMENT || op == IPP_OP_GET_JOB_ATTRIBUTES)
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
  if (op == IPP_OP_SEND_DOCUMENT)
    ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  // The buffer is sized with ippLength, and the callback copies each chunk at the cursor, so the
  // serialised request has to fill exactly that length.
  std::string body(ippLength(request), '\0');
  struct Cursor
  {
    std::string *out;
    size_t at = 0;
  } cursor{&body};
  // The 1 asks for blocking writes, and the null parent writes the request as a whole message.
  ippWriteIO(
      &cursor,
      [](void *data, ipp_uchar_t *bytes, size_t n) -> ssize_t {
        Cursor *c = static_cast<Cursor *>(data);
        memcpy(&(*c->out)[c->at], bytes, n);
        c->at += n;
        return (ssize_t)n;
      },
      1, nullptr, request);
  ippDelete(request);
  // Content-Length is the serialised size; an Authorization header is added only when credentials
  // are given.
  std::string head = "POST /" + rp +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (authorization)
    head += std::string("Authorization: Basic ") + authorization + "\r\n";
  int fd = connect_from(source, port);
  if (fd < 0)
    return "";
  std::string answer = talk(fd, head + "\r\n" + body);
  close(fd);
  // Cuts the answer after the CRLF of its last header line, dropping the blank line and the body.
  return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

TEST(PrinterLogin, JobOperationsAskForCredentialsAndPrinterQueriesStayOpen)
{
  test_host host("application/pdf", [](server *srv) {
    srv->check_login = check_login;
    // Only 127.0.0.1 counts as this machine: 127.0.0.2 stands for another one.
    access_policy policy;
    policy.mode = ACCESS_ANY;
    policy.loopback.push_back(network("127.0.0.1/32"));
    server_set_access_policy(srv, policy);
  });
  dnsservice *locked = host.add_printer("Locked", "ipp/print/locked");
  locked->require_login = 1;
  host.add_printer("Open", "ipp/print/open");
  // The header a 401 must carry to ask for Basic credentials; it must be absent from every other
  // answer.
  const std::string challenge = "WWW-Authenticate: Basic realm=\"Velmora\"";

  const struct
  {
    ipp_op_t op;
    const char *rp;
    const char *authorization;
    const char *source;
    const char *status; // the start of the answer's status line
    bool challenged;
    bool my_jobs = false;
  } cases[] = {
      {IPP_OP_CREATE_JOB, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_SEND_DOCUMENT, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_VALIDATE_JOB, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_CANCEL_JOB, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_GET_JOBS, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      // Jobs are not shown without the login either, whoever the client says it is.
      {IPP_OP_GET_JOBS, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true, true},
      {IPP_OP_GET_JOB_ATTRIBUTES, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_GET_JOB_ATTRIBUTES, "ipp/print/locked", nullptr, "127.0.0.2", "HTTP/1.1 426", false},
      {IPP_OP_GET_JOBS, "ipp/print/locked", nullptr, "127.0.0.2", "HTTP/1.1 426", false, true},
      {IPP_OP_GET_JOB_ATTRIBUTES, "ipp/print/locked", kRight, "127.0.0.1", "HTTP/1.1 200", false},
      {IPP_OP_GET_JOBS, "ipp/print/open", nullptr, "127.0.0.2", "HTTP/1.1 200", false, true},
      {IPP_OP_VALIDATE_JOB, "ipp/print/locked", kWrong, "127.0.0.1", "HTTP/1.1 401", true},
      {IPP_OP_VALIDATE_JOB, "ipp/print/locked", kRight, "127.0.0.1", "HTTP/1.1 200", false},
      // From another machine over plain HTTP: upgrade first, credentials or not.
      {IPP_OP_VALIDATE_JOB, "ipp/print/locked", nullptr, "127.0.0.2", "HTTP/1.1 426", false},
      {IPP_OP_VALIDATE_JOB, "ipp/print/locked", kRight, "127.0.0.2", "HTTP/1.1 426", false},
      {IPP_OP_GET_PRINTER_ATTRIBUTES, "ipp/print/locked", nullptr, "127.0.0.2", "HTTP/1.1 200",
       false},
      {IPP_OP_GET_PRINTER_ATTRIBUTES, "ipp/print/locked", nullptr, "127.0.0.1", "HTTP/1.1 200",
       false},
      {IPP_OP_VALIDATE_JOB, "ipp/print/open", nullptr, "127.0.0.2", "HTTP/1.1 200", false},
  };
  for (const auto &c : cases)
  {
    std::string head = ipp_post(host.port, c.rp, c.op, c.authorization, c.source, c.my_jobs);
    SCOPED_TRACE(std::string(ippOpString(c.op)) + " " + c.rp + " from " + c.source +
                 (c.authorization ? " with credentials" : "") + (c.my_jobs ? " my-jobs" : ""));
    // Only the start of the status line is compared, so the reason phrase after the code is not
    // checked.
    EXPECT_EQ(head.compare(0, strlen(c.status), c.status), 0) << head;
    EXPECT_EQ(head.find(challenge) != std::string::npos, c.challenged) << head;
    // A 426 must also name the protocol to upgrade to.
    if (std::string(c.status) == "HTTP/1.1 426")
      EXPECT_NE(head.find("Upgrade: TLS/1.2"), std::string::npos) << head;
  }

  // A job printed with the right credentials records its sender.
  login_checks = 0;
  // The counter was reset just before, so this one print must call the login check exactly once.
  EXPECT_EQ(print_hello(host, "ipp/print/locked", kRight), IPP_STATUS_OK);
  EXPECT_EQ(login_checks.load(), 1);
  ASSERT_TRUE(host.wait_events("did", 1));
  // find_dnsservice takes the path with a leading slash and returns a reference, released at the
  // end; the read lock is held while the job is read.
  dnsservice *printer = find_dnsservice(host.srv, "/ipp/print/locked");
  ASSERT_NE(printer, nullptr);
  service_rwlock_read(&printer->rwlock);
  job *j = static_cast<job *>(cupsArrayFirst(printer->jobs));
  ASSERT_NE(j, nullptr);
  // The job records the peer address, the user from the login and the requesting-user-name.
  EXPECT_EQ(j->peer, "127.0.0.1");
  EXPECT_EQ(j->auth_user, "jo");
  EXPECT_STREQ(j->username, "jo");
  service_rwlock_unlock(&printer->rwlock);
  dnsservice_release(printer);
}

// One job operation over libcups from 127.0.0.1 with Basic credentials, naming user "jo".
ipp_t *job_request(test_host &host, ipp_op_t op, const char *authorization, int job_id)
{
  http_t *http = host.connect();
  // The credentials are set on the connection before the request is sent; the caller owns the
  // response, which is null when the request fails.
  httpSetAuthString(http, "Basic", authorization);
  ipp_t *request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               host.printer_uri("ipp/print/locked").c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "jo");
  // job-id is sent only when non-zero, so create-job leaves it out.
  if (job_id)
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ipp_t *response = cupsDoRequest(http, request, "/ipp/print/locked");
  httpClose(http);
  return response;
}

TEST(PrinterLogin, AJobSentWithALoginEndsOnlyForTheSameSignedInUser)
{
  test_host host("application/pdf", [](server *srv) {
    srv->check_login = check_login;
    // No loopback client counts as a local administrator here.
    srv->administrator_uid = geteuid() + 1;
  });
  host.add_printer("Locked", "ipp/print/locked")->require_login = 1;
  // The job is created under the kRight login, and its id is taken from the job-id in the
  // response.
  ipp_t *created = job_request(host, IPP_OP_CREATE_JOB, kRight, 0);
  ASSERT_NE(created, nullptr);
  ASSERT_EQ(ippGetStatusCode(created), IPP_STATUS_OK);
  int id = ippGetInteger(ippFindAttribute(created, "job-id", IPP_TAG_INTEGER), 0);
  ippDelete(created);
  // Another account that may sign in, giving the owner's name: refused.
  ipp_t *other = job_request(host, IPP_OP_CANCEL_JOB, kOther, id);
  ASSERT_NE(other, nullptr);
  // The signed-in account decides ownership, not requesting-user-name, which is "jo" in both
  // requests.
  EXPECT_EQ(ippGetStatusCode(other), IPP_STATUS_ERROR_NOT_AUTHORIZED);
  ippDelete(other);
  // The login that created the job may cancel it.
  ipp_t *owner = job_request(host, IPP_OP_CANCEL_JOB, kRight, id);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(ippGetStatusCode(owner), IPP_STATUS_OK);
  ippDelete(owner);
}

} // namespace
