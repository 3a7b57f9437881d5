// HTTP on real loopback connections: libcups as the client where it can send the request,
// raw sockets for malformed input and exact byte checks.
#include <cups/cups.h>
#include <mutex>
#include <vector>

#include "service/client_access.h"
#include "service_fixture.h"

using velmora_test::RawConnection;

namespace {

// The eight-byte PNG file signature, compared against the start of each served icon.
const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A socket address family paired with a loopback address of that family; each parameterised test
// runs once for each value.
struct Family
{
  int family;
  const char *address;
};

// googletest calls this to print a parameter in failure messages, so a failing case shows the
// address rather than raw bytes.
void PrintTo(const Family &family, std::ostream *out)
{
  *out << family.address;
}

// Returns everything before the first CRLF; with no CRLF, find gives npos and substr returns the
// whole response, so a truncated answer still fails the comparison visibly.
std::string statusLine(const std::string &response)
{
  return response.substr(0, response.find("\r\n"));
}

// Returns the bytes after the first empty line, or an empty string if the head never ends. For
// "HTTP/1.1 404 Not Found\r\n...\r\n\r\n404 - Not Found\n" it returns "404 - Not Found\n".
std::string body(const std::string &response)
{
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// An encoded IPP request: Get-Printer-Attributes for a printer URI.
std::string ippRequest(const char *printer_uri)
{
  // The request is built with libcups and then serialised, so the raw-socket tests can send a
  // well-formed IPP body.
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri);
  // ippLength gives the encoded size up front, so the buffer is sized once and the write callback
  // only copies into it.
  std::vector<unsigned char> bytes(ippLength(request));
  struct Sink
  {
    std::vector<unsigned char> *out;
    size_t used;
  } sink{&bytes, 0};
  // A blocking write with no parent. The callback puts each piece at offset used, so the pieces
  // land one after another and used ends equal to the encoded length.
  ippWriteIO(
      &sink,
      [](void *context, ipp_uchar_t *buffer, size_t size) -> ssize_t {
        Sink *s = static_cast<Sink *>(context);
        memcpy(s->out->data() + s->used, buffer, size);
        s->used += size;
        return (ssize_t)size;
      },
      1, nullptr, request);
  // The request is freed after serialising; the returned string holds its own copy of the bytes.
  ippDelete(request);
  return std::string(bytes.begin(), bytes.end());
}

// Runs each test against the service started by RunningService, once over IPv4 and once over IPv6,
// through either a libcups client or a RawConnection.
class HttpService : public velmora_test::RunningService,
                    public ::testing::WithParamInterface<Family>
{
protected:
  http_t *connectCups()
  {
    // An unencrypted, blocking connection with a 5000 ms timeout. It returns nullptr on failure,
    // which each caller checks with ASSERT_NE before using it.
    return httpConnect2(GetParam().address, (int)port(), nullptr, GetParam().family,
                        HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  }

  // Sends one request with libcups and reads the status and the whole body.
  http_status_t cupsGet(http_t *http, http_state_t method, const char *resource,
                        std::string *content = nullptr)
  {
    // Clears fields left from the previous request on the same http_t, since tests reuse one
    // connection for several requests.
    httpClearFields(http);
    // Any method other than GET or HEAD is sent as OPTIONS. A nonzero result means the request
    // could not be sent; it is reported as HTTP_STATUS_ERROR without reading anything.
    int failed = method == HTTP_STATE_GET    ? httpGet(http, resource)
                 : method == HTTP_STATE_HEAD ? httpHead(http, resource)
                                             : httpOptions(http, resource);
    if (failed)
      return HTTP_STATUS_ERROR;
    http_status_t status;
    // httpUpdate is called until the final status arrives, which skips interim 100 Continue
    // answers.
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE)
      ;
    std::string data;
    char buffer[4096];
    ssize_t n;
    // A HEAD or OPTIONS answer has no body to read.
    if (method == HTTP_STATE_GET)
      while ((n = httpRead2(http, buffer, sizeof(buffer))) > 0)
        data.append(buffer, (size_t)n);
    // The body is copied out only when the caller asked for it; the header fields stay readable
    // through httpGetField afterwards.
    if (content)
      *content = data;
    return status;
  }

  // EXPECT is used rather than ASSERT because ASSERT only works in functions returning void. A
  // failed connect is still reported, and the test goes on with an unconnected object.
  std::unique_ptr<RawConnection> raw()
  {
    auto connection = std::make_unique<RawConnection>(GetParam().family, port());
    EXPECT_TRUE(connection->connected());
    return connection;
  }
};

// Two parameter values; the name generator turns them into IPv4 and IPv6 suffixes on each test's
// name.
INSTANTIATE_TEST_SUITE_P(Loopback, HttpService,
                         ::testing::Values(Family{AF_INET, "127.0.0.1"}, Family{AF_INET6, "::1"}),
                         [](const auto &info) {
                           return std::string(info.param.family == AF_INET ? "IPv4" : "IPv6");
                         });

// Not parameterised, so the slow-head test runs only once, over IPv4.
class SlowHead : public velmora_test::RunningService
{};

TEST_P(HttpService, OptionsStarAnswersWithAllowedMethods)
{
  // The first half checks the Allow field through libcups. The second half uses a raw socket to
  // see the exact keep-alive and length headers.
  http_t *http = connectCups();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(cupsGet(http, HTTP_STATE_OPTIONS, "*"), HTTP_STATUS_OK);
  EXPECT_STREQ(httpGetField(http, HTTP_FIELD_ALLOW), "GET, HEAD, OPTIONS, POST");
  httpClose(http);

  auto connection = raw();
  connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  // The keep-alive timeout is checked byte for byte, including the order of the two fields.
  EXPECT_NE(response.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=10\r\n"),
            std::string::npos);
  EXPECT_NE(response.find("Content-Length: 0\r\n\r\n"), std::string::npos);
}

TEST_P(HttpService, StatusPageAndIconOfAPrinter)
{
  // The name holds &, < and >, so the page checks below expect it HTML-escaped in both the title
  // and the heading.
  addPrinter("Office & <Lab>", "ipp/print/office");
  http_t *http = connectCups();
  ASSERT_NE(http, nullptr);

  // The printer's own address is its adminurl; with "/" it is its printer-more-info.
  for (const char *path : {"/", "/ipp/print/office", "/ipp/print/office/"})
  {
    SCOPED_TRACE(path);
    std::string page;
    EXPECT_EQ(cupsGet(http, HTTP_STATE_GET, path, &page), HTTP_STATUS_OK);
    EXPECT_STREQ(httpGetField(http, HTTP_FIELD_CONTENT_TYPE), "text/html; charset=utf-8");
    // rfind with position 0 can only match at the start, so comparing the result with 0 checks
    // that the page begins with the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                         "\"http://www.w3.org/TR/html4/strict.dtd\">",
                         0),
              0u);
    EXPECT_NE(page.find("<title>Office &amp; &lt;Lab&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"SHORTCUT ICON\" href=\"/icon.png\" type=\"image/png\">"),
              std::string::npos);
    EXPECT_NE(page.find("<h1>Office &amp; &lt;Lab&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>Idle, 0 job(s).</p>"), std::string::npos);
  }

  // The icon is served both at the root and under the printer's resource.
  for (const char *path : {"/icon.png", "/ipp/print/office/icon.png"})
  {
    SCOPED_TRACE(path);
    std::string icon;
    EXPECT_EQ(cupsGet(http, HTTP_STATE_GET, path, &icon), HTTP_STATUS_OK);
    EXPECT_STREQ(httpGetField(http, HTTP_FIELD_CONTENT_TYPE), "image/png");
    // The body must be exactly the embedded icon's size. The checks then follow the PNG layout:
    // the signature at offset 0, the first chunk's type at 12 after its 4-byte length, and IEND 8
    // bytes from the end, ahead of its 4-byte CRC.
    ASSERT_EQ(icon.size(), velmora_icon_png_size);
    EXPECT_EQ(memcmp(icon.data(), PNG_SIGNATURE, 8), 0);
    EXPECT_EQ(icon.compare(12, 4, "IHDR"), 0);
    EXPECT_EQ(icon.compare(icon.size() - 8, 4, "IEND"), 0);
  }

  // HEAD answers carry the same content types as the GETs; cupsGet reads no body for them.
  EXPECT_EQ(cupsGet(http, HTTP_STATE_HEAD, "/"), HTTP_STATUS_OK);
  EXPECT_STREQ(httpGetField(http, HTTP_FIELD_CONTENT_TYPE), "text/html; charset=utf-8");
  EXPECT_EQ(cupsGet(http, HTTP_STATE_HEAD, "/icon.png"), HTTP_STATUS_OK);
  EXPECT_STREQ(httpGetField(http, HTTP_FIELD_CONTENT_TYPE), "image/png");
  EXPECT_EQ(cupsGet(http, HTTP_STATE_HEAD, "/ipp/print/office/"), HTTP_STATUS_OK);
  httpClose(http);

  // A HEAD tells the length its GET has.
  auto connection = raw();
  connection->send("GET /ipp/print/office HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The GET body's length is measured so the HEAD on the same connection can be checked for the
  // same Content-Length.
  const size_t length = body(connection->receiveResponse()).size();
  connection->send("HEAD /ipp/print/office HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // receiveUntil stops at the end of the head, because a HEAD answer has no body to wait for.
  EXPECT_NE(connection->receiveUntil("\r\n\r\n").find("Content-Length: " + std::to_string(length)),
            std::string::npos);
  // The pages answer only under the names of this machine, as every page does.
  connection->send("GET / HTTP/1.1\r\nHost: printer.example\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 421 Misdirected Request");
}

TEST_P(HttpService, UnknownPathsAnswer404AndKeepTheConnection)
{
  // One connection serves all the requests; each 404 must leave it open for the next one.
  auto connection = raw();
  // Without a printer even "/" has nothing to show.
  for (const char *path : {"/", "/nothing", "/ipp/print/x/"})
  {
    SCOPED_TRACE(path);
    connection->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string response = connection->receiveResponse();
    EXPECT_EQ(statusLine(response), "HTTP/1.1 404 Not Found");
    EXPECT_NE(response.find("Content-Type: text/plain\r\n"), std::string::npos);
    // The 404 body is plain text of the form "code - reason\n", the same form the
    // malformed-request test checks.
    EXPECT_EQ(body(response), "404 - Not Found\n");
  }
  // A HEAD answer has the head only.
  connection->send("HEAD /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = connection->receiveUntil("\r\n\r\n");
  EXPECT_EQ(statusLine(head), "HTTP/1.1 404 Not Found");
  // A 200 here shows that the connection is still served after a HEAD that drew a 404.
  connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
}

// One malformed-request case: a label for the trace, the exact bytes sent, and the full status
// line expected back.
struct BadRequest
{
  const char *what;
  std::string request;
  const char *status;
};

TEST_P(HttpService, MalformedRequestsAreRefusedAndClosed)
{
  // A valid encoded IPP message, used for the case where only the Content-Type is at fault. The
  // answer's version follows the request's where it could be read, so the 1.0 case expects an
  // HTTP/1.0 status line.
  const std::string ipp = ippRequest("ipp://localhost/ipp/print/x");
  const std::vector<BadRequest> cases = {
      {"one field", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"blanks only", "    \t \r\n", "HTTP/1.1 400 Bad Request"},
      {"version text", "GET / HTTQ/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version numbers", "GET / HTTP/one.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad URL", "GET ipp://[::1/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unknown method", "PATCH / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"PUT without a taker", "PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"lower-case method", "get / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host in 1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"header line", "GET / HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"content type with charset",
       "POST /ipp/print/x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp; "
       "charset=utf-8\r\nContent-Length: " +
           std::to_string(ipp.size()) + "\r\n\r\n" + ipp,
       "HTTP/1.1 400 Bad Request"},
      {"unreadable IPP",
       "POST /ipp/print/x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
       "Content-Length: 5\r\n\r\n" +
           std::string("\x01\x01\x00\x0b\x00", 5),
       "HTTP/1.1 400 Bad Request"},
  };
  // Each case gets a fresh connection, because every one of them should end with the server
  // closing.
  for (const BadRequest &bad : cases)
  {
    SCOPED_TRACE(bad.what);
    auto connection = raw();
    connection->send(bad.request);
    std::string response = connection->receiveResponse();
    EXPECT_EQ(statusLine(response), bad.status);
    // Offset 9 skips "HTTP/1.1 " to reach the code, and offset 13 skips the code and its space to
    // reach the reason. For "HTTP/1.1 505 HTTP Version Not Supported" the expected body is "505 -
    // HTTP Version Not Supported\n"; the HTTP/1.0 line has the same offsets.
    int code = atoi(bad.status + 9);
    EXPECT_EQ(body(response), std::to_string(code) + " - " + std::string(bad.status + 13) + "\n");
    EXPECT_TRUE(connection->closedByPeer());
  }
}

TEST_P(HttpService, BlankLinesBeforeTheRequestLineAreSkipped)
{
  auto connection = raw();
  // Three line breaks, two CRLF and one bare LF, come before the request line, so both kinds must
  // be skipped.
  connection->send("\r\n\r\n\nOPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
}

TEST_P(HttpService, UpgradeIsRefusedWith501AndTheConnectionStays)
{
  auto connection = raw();
  connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                   "Upgrade: TLS/1.2\r\n\r\n");
  std::string response = connection->receiveResponse();
  // The request asks to switch to TLS; it is refused, but the connection is not closed.
  EXPECT_EQ(statusLine(response), "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(body(response), "501 - Not Implemented\n");
  // Exactly one answer per request: the next one belongs to the next request.
  connection->send("GET /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
  response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(response).size(), velmora_icon_png_size);
}

TEST_P(HttpService, ExpectContinueGetsAnInterimAnswerBeforeTheBody)
{
  addPrinter("Laser", "ipp/print/laser");
  const std::string ipp = ippRequest("ipp://localhost/ipp/print/laser");
  auto connection = raw();
  // Only the head is sent at first; the body is held back until the interim answer arrives.
  connection->send("POST /ipp/print/laser HTTP/1.1\r\nHost: localhost\r\n"
                   "Content-Type: application/ipp\r\nExpect: 100-continue\r\n"
                   "Content-Length: " +
                   std::to_string(ipp.size()) + "\r\n\r\n");
  // The interim answer must be exactly a status line and an empty line, with no fields, and it
  // must come before any body byte is sent.
  EXPECT_EQ(connection->receiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection->send(ipp);
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: application/ipp\r\n"), std::string::npos);
  // The IPP answer carries the request id.
  std::string answer = body(response);
  ASSERT_GE(answer.size(), 8u);
  // Bytes 4 to 7 of an IPP message hold its request id, so the answer's must match the request's.
  EXPECT_EQ(answer.substr(4, 4), ipp.substr(4, 4));
}

TEST_P(HttpService, AnExpectationThatCantBeMetIsRefused)
{
  auto connection = raw();
  // Only the head is sent; the four promised body bytes never are, so the 417 must come without
  // waiting for a body.
  connection->send(
      "POST /ipp/print/x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
      "Expect: 200-ok\r\nContent-Length: 4\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(body(response), "417 - Expectation Failed\n");
  EXPECT_TRUE(connection->closedByPeer());
}

TEST_P(HttpService, KeepAliveServesManyRequestsOnOneConnection)
{
  addPrinter("Laser", "ipp/print/laser");
  auto connection = raw();
  // Five rounds of HEAD, OPTIONS and GET share one socket, so each answer must end exactly where
  // the next one starts.
  for (int i = 0; i < 5; i++)
  {
    SCOPED_TRACE(i);
    connection->send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(statusLine(connection->receiveUntil("\r\n\r\n")), "HTTP/1.1 200 OK");
    connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
    connection->send("GET /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(body(connection->receiveResponse()).size(), velmora_icon_png_size);
  }
  // Pipelined requests are answered in order.
  connection->send("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: "
                   "localhost\r\n\r\n");
  // Each receiveResponse consumes one full answer, so the second call sees the OPTIONS answer.
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");

  // libcups's own keep-alive client does the same.
  http_t *http = connectCups();
  ASSERT_NE(http, nullptr);
  for (int i = 0; i < 5; i++)
  {
    std::string page;
    EXPECT_EQ(cupsGet(http, HTTP_STATE_GET, "/", &page), HTTP_STATUS_OK);
    EXPECT_NE(page.find("<h1>Laser</h1>"), std::string::npos);
  }
  httpClose(http);
}

TEST_P(HttpService, ABodyOnAGetIsDroppedBeforeTheNextRequest)
{
  auto connection = raw();
  // Content-Length 25 is the size of "GET /nothing HTTP/1.1\r\n\r\n" (21 + 4), so those bytes are
  // the OPTIONS request's body. If they were parsed as a request, the missing Host would draw a
  // 400 and a close, and the icon request would never be answered.
  connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nContent-Length: 25\r\n\r\n"
                   "GET /nothing HTTP/1.1\r\n\r\n"
                   "GET /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
  std::string icon = connection->receiveResponse();
  EXPECT_EQ(statusLine(icon), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(icon).size(), velmora_icon_png_size);
}

TEST_P(HttpService, HttpOneZeroHasNoKeepAlive)
{
  auto connection = raw();
  connection->send("OPTIONS * HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.0 200 OK");
  // No Keep-Alive text may appear anywhere in a 1.0 answer, neither as a Connection value nor as a
  // field.
  EXPECT_EQ(response.find("Keep-Alive"), std::string::npos);
}

TEST_P(HttpService, FullUrlTargetIsReducedToItsPath)
{
  addPrinter("Laser", "ipp/print/laser");
  auto connection = raw();
  // An absolute http URL carrying this test's port; only its path should pick the resource.
  std::string url = "http://localhost:" + std::to_string(port()) + "/ipp/print/laser/icon.png";
  connection->send("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(body(connection->receiveResponse()).size(), velmora_icon_png_size);
  // An ipp URL with a percent escape in its path. Getting the Laser page back shows the escape is
  // decoded after the scheme and host are stripped.
  connection->send("GET ipp://localhost/ipp/print/la%73er/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(body(response).find("<h1>Laser</h1>"), std::string::npos) << response;
  // The next request's plain path is decoded as a path.
  connection->send("GET /icon%2epng HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(body(connection->receiveResponse()).size(), velmora_icon_png_size);
}

TEST_P(HttpService, StatusPageShowsTheBoundPrinterThenTheFirstListed)
{
  addPrinter("Alpha", "ipp/print/alpha");
  addPrinter("Zulu", "ipp/print/zulu"); // listed first: greater resource
  http_t *http = connectCups();
  ASSERT_NE(http, nullptr);
  std::string page;
  ASSERT_EQ(cupsGet(http, HTTP_STATE_GET, "/", &page), HTTP_STATUS_OK);
  EXPECT_NE(page.find("<h1>Zulu</h1>"), std::string::npos);

  // An IPP request binds the connection to its printer.
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               "ipp://localhost/ipp/print/alpha");
  // A distinct request id, so the check below shows the answer belongs to this request.
  ippSetRequestId(request, 4711);
  // cupsDoRequest sends the request on the same http_t, which binds this connection to Alpha.
  ipp_t *response = cupsDoRequest(http, request, "/ipp/print/alpha");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK);
  EXPECT_EQ(ippGetRequestId(response), 4711);
  ippDelete(response);

  // On the same, now bound, connection the status page shows Alpha instead of the first-listed
  // Zulu.
  ASSERT_EQ(cupsGet(http, HTTP_STATE_GET, "/", &page), HTTP_STATUS_OK);
  EXPECT_NE(page.find("<h1>Alpha</h1>"), std::string::npos);

  // The printer goes away while the connection is bound to it: its record stays valid for
  // the connection until it lets go.
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Alpha"), 1);
  ASSERT_EQ(cupsGet(http, HTTP_STATE_GET, "/", &page), HTTP_STATUS_OK);
  EXPECT_NE(page.find("<h1>Alpha</h1>"), std::string::npos);
  httpClose(http);
}

TEST_P(HttpService, ChunkedRequestBodiesAreRead)
{
  addPrinter("Laser", "ipp/print/laser");
  const std::string ipp = ippRequest("ipp://localhost/ipp/print/laser");
  auto connection = raw();
  char size[16];
  // The body goes out as two chunks: 3 bytes, then the rest, with its size in hex. For a 100-byte
  // message the second size line would read "61" (97).
  snprintf(size, sizeof(size), "%zx", ipp.size() - 3);
  connection->send(
      "POST /ipp/print/laser HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\n" +
      ipp.substr(0, 3) + "\r\n" + size + "\r\n" + ipp.substr(3) + "\r\n0\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  // An OPTIONS after the chunked POST checks that the terminating chunk and the empty trailer were
  // consumed, leaving the connection at the next request.
  connection->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
}

// A line that never ends must not keep the connection's thread reading: past its bound the
// connection closes, wherever in the request the line is.
TEST_P(HttpService, EndlessLinesEndTheConnection)
{
  addPrinter("Laser", "ipp/print/laser");
  // 300000 bytes with no line end, meant to run past the server's line bound in each position
  // below.
  const std::string endless(300000, 'a');
  const std::string ipp = ippRequest("ipp://localhost/ipp/print/laser");
  char size[16];
  // The single data chunk's size in hex for the trailer case, so that case reaches the trailer
  // before its endless line.
  snprintf(size, sizeof(size), "%zx", ipp.size());
  const std::string chunked_head =
      "POST /ipp/print/laser HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The four places where a line can run on: the request line, a header field, a chunk size line
  // (through an extension after ";"), and a trailer field after the last chunk.
  const struct
  {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"request line", "GET /" + endless},
      {"header field", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + endless},
      {"chunk size", chunked_head + "1;" + endless},
      {"trailer", chunked_head + size + "\r\n" + ipp + "\r\n0\r\nX-Filler: " + endless},
  };
  for (const auto &endless_case : cases)
  {
    SCOPED_TRACE(endless_case.what);
    auto connection = raw();
    connection->send(endless_case.bytes); // fails once the server has closed: fine
    // Waits up to 5000 ms for the server to close.
    EXPECT_TRUE(connection->closedByPeer(5000));
  }

  // A long line within the bound is still read (its tail dropped) and the request answered.
  auto connection = raw();
  // A 20000-byte field value, which the test expects to fall within the bound.
  connection->send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(20000, 'b') +
                   "\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveUntil("\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A head that trickles in (a short header line every second, so that no single wait runs
// out) still has to be complete within the idle time: then the connection ends.
TEST_F(SlowHead, AHeadTricklingInEndsTheConnectionAfterTheIdleTime)
{
  RawConnection connection(AF_INET, port());
  ASSERT_TRUE(connection.connected());
  auto start = std::chrono::steady_clock::now();
  // The request line and Host go out first, leaving the head open; the empty line that would end
  // it is never sent.
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n"));
  bool closed = false;
  // Each iteration sends one short field, then waits up to 1000 ms for a close, so the loop lasts
  // about 45 seconds at most; CLIENT_IDLE_MS has to be below that for closed to become true.
  for (int second = 0; second < 45 && !closed; second++)
  {
    connection.send("X-Slow: " + std::to_string(second) + "\r\n");
    closed = connection.closedByPeer(1000);
  }
  EXPECT_TRUE(closed);
  // Not before the idle time; how soon after it is the machine's business, not the test's.
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves one second of slack below CLIENT_IDLE_MS, measured from just before the
  // first send.
  EXPECT_GE(took, std::chrono::milliseconds(CLIENT_IDLE_MS - 1000));
}

} // namespace

// ---- Paths served above the service ----------------------------------------------------------

namespace {

// What the handler saw of the last request, and how it answers: /web/... is its own (echoing
// what it saw), everything else it declines.
struct SeenRequest
{
  // The handler runs on the service's threads while the test reads these fields, so every access
  // takes this lock.
  std::mutex lock;
  std::string method, path, query, cookie, authorization, body, base_uri;
  // The status from reading a POST body; it stays 200 for other methods.
  int body_status = 0;
  // Stays -1 until the handler stores the result of client_peer_is_local.
  int local = -1;
  // Counts the requests the handler took on. Declined paths are not counted, so the tests use it
  // to prove a request never reached the handler.
  int calls = 0;
};

// The handler that HandledPaths registers; data is the fixture's SeenRequest.
http_handler_result echoHandler(void *data, client *c)
{
  auto *seen = static_cast<SeenRequest *>(data);
  // Anything outside /web/ is declined, so the service answers it itself.
  if (strncmp(client_path(c), "/web/", 5))
    return HTTP_HANDLER_DECLINED;
  std::string body;
  int status = 200;
  if (client_method(c) == HTTP_STATE_POST)
    status = client_read_body(c, 1000, &body);
  {
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->calls++;
    seen->method = client_method(c) == HTTP_STATE_GET      ? "GET"
                   : client_method(c) == HTTP_STATE_HEAD   ? "HEAD"
                   : client_method(c) == HTTP_STATE_POST   ? "POST"
                   : client_method(c) == HTTP_STATE_DELETE ? "DELETE"
                                                           : "other";
    seen->path = client_path(c);
    seen->query = client_query(c);
    // The test below expects two Cookie lines joined as "s=1; t=2", and an empty string when the
    // request has no such field.
    seen->cookie = client_field(c, "Cookie");
    seen->authorization = client_field(c, "Authorization");
    seen->body = body;
    seen->body_status = status;
    seen->local = client_peer_is_local(c);
    seen->base_uri = client_base_uri(c);
  }
  // A failed body read gets a bare answer with that status, and the connection is then closed, as
  // the 413 test expects.
  if (status != 200)
  {
    client_respond(c, (http_status_t)status, nullptr, nullptr, nullptr, 0);
    return HTTP_HANDLER_CLOSE;
  }
  if (client_method(c) == HTTP_STATE_DELETE)
    return http_answered(client_respond(c, HTTP_STATUS_NO_CONTENT, nullptr, nullptr, nullptr, 0));
  // The page echoes the path as the handler sees it, so the tests can check decoding; "/web/x"
  // gives "<p>/web/x</p>", 13 bytes.
  std::string page = "<p>" + std::string(client_path(c)) + "</p>";
  return http_answered(client_respond(c, HTTP_STATUS_OK, "text/html", "Cache-Control: no-store\r\n",
                                      page.data(), page.size()));
}

class HandledPaths : public ::testing::Test
{
protected:
  // The handler is installed before the loop thread starts, so no request can arrive without it.
  void SetUp() override
  {
    srv = velmora_test::createTestServer();
    ASSERT_NE(srv, nullptr);
    server_set_http_handler(srv, echoHandler, &seen);
    loop = std::thread([this] { run_server(srv); });
  }
  // Stopping comes first so run_server returns and the join can finish; the server is deleted only
  // after its loop thread has ended.
  void TearDown() override
  {
    stop_server(srv);
    loop.join();
    empty_jobs(srv);
    delete_server(srv);
  }
  std::unique_ptr<RawConnection> raw()
  {
    auto connection = std::make_unique<RawConnection>(AF_INET, srv->port);
    EXPECT_TRUE(connection->connected());
    return connection;
  }

  server *srv = nullptr;
  std::thread loop;
  SeenRequest seen;
};

} // namespace

TEST_F(HandledPaths, TheHandlerAnswersItsPathsOnAKeptConnection)
{
  auto connection = raw();
  // Both the path and the query hold percent escapes: the path reaches the handler decoded, the
  // query as sent.
  connection->send("GET /web/a%20b?x=1&y=%41 HTTP/1.1\r\nHost: localhost\r\nCookie: s=1\r\n"
                   "Cookie: t=2\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
  std::string response = connection->receiveResponse();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(body(response), "<p>/web/a b</p>");
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.query, "x=1&y=%41"); // as sent
    EXPECT_EQ(seen.cookie, "s=1; t=2");
    EXPECT_EQ(seen.authorization, "Basic dXNlcjpwYXNz");
  }

  // A form on the same connection, then a DELETE, then a HEAD (head only).
  connection->send("POST /web/form HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nname=xy");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 200 OK");
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.body, "name=xy");
    EXPECT_EQ(seen.cookie, ""); // fields belong to one request
  }
  connection->send("DELETE /web/jobs/1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string deleted = connection->receiveUntil("\r\n\r\n");
  EXPECT_EQ(statusLine(deleted), "HTTP/1.1 204 No Content");
  connection->send("HEAD /web/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = connection->receiveUntil("\r\n\r\n");
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  // 13 is the length of "<p>/web/x</p>", the body the matching GET would carry.
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos);
  connection->send("GET /web/last HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(body(connection->receiveResponse()), "<p>/web/last</p>");
}

TEST_F(HandledPaths, TheServiceKeepsItsOwnPathsAndBounds)
{
  // Declined: the service's own answer.
  auto connection = raw();
  connection->send("GET /elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(statusLine(connection->receiveResponse()), "HTTP/1.1 404 Not Found");
  // IPP never reaches the handler.
  const std::string ipp = ippRequest("ipp://localhost/web/x");
  // An IPP POST to a /web/ path is handled by the service as IPP, so calls stays at 0.
  connection->send("POST /web/x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
                   "Content-Length: " +
                   std::to_string(ipp.size()) + "\r\n\r\n" + ipp);
  std::string answer = connection->receiveResponse();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Type: application/ipp"), std::string::npos);
  {
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.calls, 0);
  }

  // A body past the handler's bound: 413, and the connection ends.
  auto big = raw();
  // 5000 bytes exceed the handler's 1000-byte bound, so client_read_body fails, and echoHandler
  // answers with that status and closes.
  big->send("POST /web/form HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5000\r\n\r\n" +
            std::string(5000, 'x'));
  EXPECT_EQ(statusLine(big->receiveResponse()), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_TRUE(big->closedByPeer());
}

// Handled paths (the web administration, eSCL) answer only under names and addresses of this
// machine: a page of another site whose name was made to point here (DNS rebinding) gets 421
// and never reaches the handler. IPP keeps answering whatever the Host says.
TEST_F(HandledPaths, OnlyNamesOfThisMachineReachTheHandler)
{
  // Zero-filled and read with one byte to spare, so the name stays terminated even if gethostname
  // truncates it.
  char own[256] = "";
  ASSERT_EQ(gethostname(own, sizeof(own) - 1), 0);
  // The host name's first label, used to build .local names; a name without dots is kept whole.
  std::string label = std::string(own).substr(0, std::string(own).find('.'));
  access_policy policy = server_access_policy(srv);
  // An extra name the policy accepts as this machine's, besides the built-in ones.
  policy.host_names = {"print.example.com"};
  server_set_access_policy(srv, policy);
  const std::string port = ":" + std::to_string(srv->port);
  // Each case pairs a Host value with whether the handler should see the request: loopback
  // addresses, localhost in any case or with a trailing dot, this host's names and the policy's
  // name pass; other names, foreign addresses and unbracketed or unclosed IPv6 literals do not.
  const struct
  {
    std::string host; // the Host field
    bool ours;
  } cases[] = {
      {"127.0.0.1" + port, true},
      {"127.0.0.2", true},
      {"[::1]" + port, true},
      {"localhost" + port, true},
      {"LocalHost.", true},
      {own, true},
      {label + ".local" + port, true},
      {label + ".local." + port, true},
      {"print.example.com" + port, true},
      {"rebound.example" + port, false},
      {"rebound.example", false},
      {"localhost.rebound.example", false},
      {label + ".rebound.example", false},
      {"192.0.2.7" + port, false},
      {"[2001:db8::1]" + port, false},
      {"::1", false},
      {"[::1", false},
  };
  // A running count of the expected handler calls. After each request, calls must equal it, so a
  // 421 answer must not have reached the handler.
  int reached = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE("Host: " + c.host);
    auto connection = raw();
    connection->send("GET /web/page HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    std::string response = connection->receiveResponse();
    // substr(9) drops the "HTTP/1.1 " prefix.
    EXPECT_EQ(statusLine(response).substr(9), c.ours ? "200 OK" : "421 Misdirected Request");
    reached += c.ours;
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.calls, reached);
  }
  // IPP is not a handled path: answered under any name, as clients send it.
  auto connection = raw();
  const std::string ipp = ippRequest("ipp://rebound.example/web/x");
  connection->send("POST /web/x HTTP/1.1\r\nHost: rebound.example\r\nContent-Type: "
                   "application/ipp\r\nContent-Length: " +
                   std::to_string(ipp.size()) + "\r\n\r\n" + ipp);
  std::string answer = connection->receiveResponse();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Type: application/ipp"), std::string::npos);
}

TEST_F(HandledPaths, ThePeersPlaceAndTheBaseUriFollowThePolicyAndTheHost)
{
  const std::string port = std::to_string(srv->port);
  // The server's own name with a trailing dot removed, as expected in the fallback base URI.
  std::string own = srv->hostname;
  if (!own.empty() && own.back() == '.')
    own.pop_back();
  // Each case sets the policy's loopback networks, connects from a given source address, and
  // checks what the handler reported about the peer and the base URI.
  const struct
  {
    std::vector<std::string> loopback; // the policy's addresses of this machine; none: default
    const char *source;                // the peer's address
    std::string host;                  // the Host field
    bool local;
    std::string base_uri;
  } cases[] = {
      {{}, "127.0.0.1", "localhost:" + port, true, "http://localhost:" + port},
      {{}, "127.0.0.2", "127.0.0.1:" + port, true, "http://127.0.0.1:" + port},
      {{"127.0.0.1/32"}, "127.0.0.1", "[::1]:" + port, true, "http://[::1]:" + port},
      {{"127.0.0.1/32"}, "127.0.0.2", "localhost", false, "http://localhost"},
      {{"127.0.0.2/32", "10.0.0.0/8"}, "127.0.0.1", "localhost", false, "http://localhost"},
      {{"127.0.0.2/32", "10.0.0.0/8"}, "127.0.0.2", "localhost", true, "http://localhost"},
      // A Host that names this machine but holds more than a name and a port is not repeated.
      {{}, "127.0.0.1", "localhost:88<b>", true, "http://" + own + ":" + port},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(c.source) + " Host: " + c.host.substr(0, 40));
    // A fresh default policy for each case, so no case's networks carry over to the next.
    access_policy policy;
    for (const std::string &text : c.loopback)
    {
      access_network network;
      ASSERT_TRUE(access_parse_network(text, &network));
      policy.loopback.push_back(network);
    }
    server_set_access_policy(srv, policy);
    // Connects from the case's source address, so that is the peer address the service sees.
    RawConnection connection(c.source, srv->port);
    ASSERT_TRUE(connection.connected());
    connection.send("GET /web/facts HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(statusLine(connection.receiveResponse()), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.local, c.local ? 1 : 0);
    EXPECT_EQ(seen.base_uri, c.base_uri);
  }
}
