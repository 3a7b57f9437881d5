// The whole Get-Printer-Attributes answer, byte for byte, over plain IPP and over TLS: the
// HTTP head and every byte of the IPP message are compared with libcups' own encoding of the
// answer the printer owes (its description in order, then the attributes that change, from a
// queue state set by the test), for every attribute and for a requested subset, twice on one
// keep-alive connection.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <cups/cups.h>
#include <gnutls/gnutls.h>
#include <zlib.h>

#include "service/ipp_service.h"
#include "tests/service/test_host.h"
#include "tests/support/loopback.h"

namespace {

// A keep-alive connection to the service, plain or TLS (any certificate taken); every wait is
// bounded (5 s).
class Connection
{
public:
  // record_max: the largest record the client takes (0: TLS's own 16 KiB).
  Connection(int port, bool tls, size_t record_max = 0)
      : fd_(velmora::test::connectLoopback((unsigned)port))
  {
    // Both directions time out after 5 seconds, so a silent or stalled service makes a send or a
    // read fail instead of hanging the test.
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // A plain connection is ready once the socket is open, and TLS setup goes on only when the
    // connect worked.
    ok_ = fd_ >= 0;
    if (!ok_ || !tls)
      return;
    // No trust store or verification is set on these credentials, which is why any certificate the
    // service presents is taken.
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    // A nonzero limit asks the service to cut its records to that size. The 128-byte rows use it
    // so the answer's head and body arrive split over many records.
    if (record_max)
      gnutls_record_set_max_size(session_, record_max);
    // GnuTLS reads and writes the socket directly, so the socket timeouts set above still bound
    // every wait under TLS.
    gnutls_transport_set_int(session_, fd_);
    // Both limits are in milliseconds, so 5000 matches the 5 s socket limit.
    gnutls_handshake_set_timeout(session_, 5000);
    gnutls_record_set_timeout(session_, 5000);
    // Non-fatal results such as GNUTLS_E_AGAIN repeat the handshake. A fatal one leaves rc
    // negative and so ok_ false.
    int rc;
    do
      rc = gnutls_handshake(session_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    ok_ = rc == 0;
  }
  // The session is freed before the credentials it was given, and the socket is closed last, once
  // TLS no longer uses it.
  ~Connection()
  {
    if (session_)
      gnutls_deinit(session_);
    if (credentials_)
      gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return ok_; }

  // Writes until every byte is out, moving past partial writes. MSG_NOSIGNAL turns a closed peer
  // into a failed send instead of a SIGPIPE. Any error or zero-length write returns false.
  bool send(const std::string &data)
  {
    for (size_t done = 0; done < data.size();)
    {
      ssize_t n = session_ ? gnutls_record_send(session_, data.data() + done, data.size() - done)
                           : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (session_ && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
        continue;
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }

  // One answer: its head (up to the empty line) and its Content-Length body.
  bool receive(std::string &head, std::string &body)
  {
    // Reads until the blank line that ends the head. Bytes past it stay in pending_, so the body
    // and a second answer on the same keep-alive connection are not lost.
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return false;
    // The head keeps its closing \r\n\r\n, as the expected head in the test does.
    head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    // The field name is matched with this exact case, and an answer without it fails. 16 is the
    // length of "Content-Length: ", and stoul stops at the \r after the digits.
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos)
      return false;
    size_t length = std::stoul(head.substr(at + 16));
    // Only length bytes become the body. Anything after them stays for the next receive.
    while (pending_.size() < length)
      if (!fill())
        return false;
    body = pending_.substr(0, length);
    pending_.erase(0, length);
    return true;
  }

private:
  // Appends the bytes of one successful read to pending_. GNUTLS_E_AGAIN and GNUTLS_E_INTERRUPTED
  // are retried up to 100 times. An error, a timeout or the peer closing (0) returns false.
  bool fill()
  {
    char block[16384];
    for (int tries = 0; tries < 100; tries++)
    {
      ssize_t n = session_ ? gnutls_record_recv(session_, block, sizeof(block))
                           : recv(fd_, block, sizeof(block), 0);
      if (session_ && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
        continue;
      if (n <= 0)
        return false;
      pending_.append(block, (size_t)n);
      return true;
    }
    return false;
  }

  int fd_;
  bool ok_ = false;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  // Bytes received but not yet handed out by receive.
  std::string pending_;
};

// Write callback for ippWriteIO. It appends to the std::string passed as context and reports every
// byte as written.
ssize_t append_bytes(void *context, ipp_uchar_t *data, size_t size)
{
  static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), size);
  return (ssize_t)size;
}

// libcups' encoding of a message.
std::string encode(ipp_t *message)
{
  std::string bytes;
  // This is a blocking write with no parent, and IPP_STATE_DATA means the whole message was
  // written. EXPECT rather than ASSERT lets the function still return whatever was written.
  EXPECT_EQ(ippWriteIO(&bytes, append_bytes, 1, nullptr, message), IPP_STATE_DATA);
  return bytes;
}

// Read cursor for decode's callback. bytes is a reference, so the string must outlive the Reader.
struct Reader
{
  const std::string &bytes;
  size_t at = 0;
};

// The message libcups decodes from bytes; none when they are not one whole message.
ipp_t *decode(const std::string &bytes)
{
  Reader reader{bytes};
  ipp_t *message = ippNew();
  ipp_state_t state = ippReadIO(
      &reader,
      [](void *context, ipp_uchar_t *data, size_t size) -> ssize_t {
        // Hands out at most what is left. Returning 0 at the end lets ippReadIO stop on a short
        // message.
        Reader *r = static_cast<Reader *>(context);
        size_t n = std::min(size, r->bytes.size() - r->at);
        memcpy(data, r->bytes.data() + r->at, n);
        r->at += n;
        return (ssize_t)n;
      },
      1, nullptr, message);
  // A message that stops early, or that leaves trailing bytes, is rejected. So a body with extra
  // bytes after the IPP message gives nullptr.
  if (state != IPP_STATE_DATA || reader.at != bytes.size())
  {
    ippDelete(message);
    return nullptr;
  }
  return message;
}

// The HTTP request posting Get-Printer-Attributes (IPP version 10 * major + minor) for
// the names asked for (none: no requested-attributes), with an Accept-Encoding field when
// accept is not empty.
std::string request(int port, int version, int id, const std::vector<const char *> &names,
                    const std::string &accept)
{
  ipp_t *message = ippNew();
  // version is 10 * major + minor, so 20 gives 2.0 and 11 gives 1.1.
  ippSetVersion(message, version / 10, version % 10);
  ippSetOperation(message, IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(message, id);
  // The answer echoes this charset and language. expected_answer writes the same utf-8 and de-ch,
  // so both places must change together.
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "de-ch");
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/office";
  ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  // With no names, no requested-attributes is sent, and asked then treats every attribute as
  // wanted.
  if (!names.empty())
    ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  (int)names.size(), nullptr, names.data());
  const std::string body = encode(message);
  ippDelete(message);
  // Content-Length comes from the encoded body, and the optional Accept-Encoding line goes before
  // it.
  return "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/ipp\r\n" +
         (accept.empty() ? std::string() : "Accept-Encoding: " + accept + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bytes of a gzip body, decompressed by zlib; "" unless it is one whole gzip member.
std::string gunzip(const std::string &body)
{
  z_stream z{};
  // 15 is the largest window, and adding 16 accepts only the gzip wrapper, so zlib-wrapped or raw
  // deflate data fail.
  if (inflateInit2(&z, 16 + 15) != Z_OK) // gzip only
    return "";
  std::string out;
  char block[65536];
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  z.avail_in = (uInt)body.size();
  int rc = Z_OK;
  // Inflates in 64 KiB blocks while zlib reports progress. Z_STREAM_END ends the member, and input
  // that runs out before that ends the loop with another code.
  while (rc == Z_OK)
  {
    z.next_out = reinterpret_cast<Bytef *>(block);
    z.avail_out = sizeof(block);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(block, sizeof(block) - z.avail_out);
  }
  // The result counts as whole only when the member ended and no input is left, so trailing bytes
  // after the member also give "".
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "";
}

// An empty list stands for a request without requested-attributes and matches every name, as does
// "all". Otherwise only an exact name matches.
bool asked(const std::vector<const char *> &names, const char *name)
{
  if (names.empty())
    return true;
  for (const char *n : names)
    if (!strcmp(n, "all") || !strcmp(n, name))
      return true;
  return false;
}

// The answer the printer owes, encoded by libcups: the operation group, the description in
// its order (without the attribute the queue's state overrides), then the changing ones.
// up_time is the printer-up-time of the answer (the clock's second when it was made).
std::string expected_answer(dnsservice *printer, const printer_status &status, int version, int id,
                            const std::vector<const char *> &names, int up_time)
{
  ipp_t *answer = ippNew();
  ippSetVersion(answer, version / 10, version % 10);
  ippSetStatusCode(answer, IPP_STATUS_OK);
  ippSetRequestId(answer, id);
  ippAddString(answer, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(answer, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "de-ch");
  // Copies the stored description in its own order. It skips separators (no name), attributes not
  // asked for, and printer-is-accepting-jobs, whose value comes from the status below.
  for (ipp_attribute_t *a = ippFirstAttribute(printer->attrs); a;
       a = ippNextAttribute(printer->attrs))
  {
    const char *name = ippGetName(a);
    if (!name || !asked(names, name) || !strcmp(name, "printer-is-accepting-jobs"))
      continue;
    ipp_attribute_t *copy = ippCopyAttribute(answer, a, 0);
    // Each copy is put in the printer group, whatever group the stored attribute had.
    ippSetGroupTag(answer, &copy, IPP_TAG_PRINTER);
  }
  // The state change time is the later of the status change and the printer's state_time. The
  // test's 2000000000 is the later one.
  const time_t changed = std::max(status.changed, printer->state_time);
  auto integer = [&](const char *name, ipp_tag_t tag, int value) {
    if (asked(names, name))
      ippAddInteger(answer, IPP_TAG_PRINTER, tag, name, value);
  };
  auto date = [&](const char *name, time_t when) {
    if (asked(names, name))
      ippAddDate(answer, IPP_TAG_PRINTER, name, ippTimeToDate(when));
  };
  auto strings = [&](const char *name, ipp_tag_t tag, const std::vector<std::string> &values) {
    if (!asked(names, name))
      return;
    std::vector<const char *> texts;
    for (const std::string &v : values)
      texts.push_back(v.c_str());
    ippAddStrings(answer, IPP_TAG_PRINTER, tag, name, (int)texts.size(), nullptr, texts.data());
  };
  // The changing attributes follow in this fixed order. Since answers are compared byte for byte,
  // the service must send them in the same order.
  if (asked(names, "printer-is-accepting-jobs"))
    ippAddBoolean(answer, IPP_TAG_PRINTER, "printer-is-accepting-jobs", status.accepting);
  integer("printer-state", IPP_TAG_ENUM, status.stopped ? IPP_PSTATE_STOPPED : IPP_PSTATE_IDLE);
  // The time is narrowed to int, and 2000000000 still fits below 2147483647.
  integer("printer-state-change-time", IPP_TAG_INTEGER, (int)changed);
  date("printer-state-change-date-time", changed);
  integer("printer-config-change-time", IPP_TAG_INTEGER, (int)printer->state_time);
  date("printer-config-change-date-time", printer->state_time);
  strings("printer-state-message", IPP_TAG_TEXT, {status.message});
  strings("printer-state-reasons", IPP_TAG_KEYWORD, status.reasons);
  if (asked(names, "printer-supply"))
  {
    // The first supply creates the attribute, and each later one is set as value i, giving one
    // attribute with several octetString values. With no supplies the attribute is left out
    // entirely.
    ipp_attribute_t *supply = nullptr;
    for (size_t i = 0; i < status.supplies.size(); i++)
      if (i == 0)
        supply = ippAddOctetString(answer, IPP_TAG_PRINTER, "printer-supply",
                                   status.supplies[i].data(), (int)status.supplies[i].size());
      else
        ippSetOctetString(answer, &supply, (int)i, status.supplies[i].data(),
                          (int)status.supplies[i].size());
  }
  strings("printer-supply-description", IPP_TAG_TEXT, status.supply_descriptions);
  // This value is taken from the received answer, because it depends on the clock when the answer
  // was made. Every other byte is still checked.
  integer("printer-up-time", IPP_TAG_INTEGER, up_time);
  integer("queued-job-count", IPP_TAG_INTEGER, 0);
  std::string bytes = encode(answer);
  ippDelete(answer);
  return bytes;
}

// The answer's printer-up-time, or -1.
int up_time_of(const std::string &body)
{
  // Gives -1 when the body is not one whole message or has no integer printer-up-time. That -1
  // then makes the byte comparison fail.
  ipp_t *message = decode(body);
  if (!message)
    return -1;
  ipp_attribute_t *a = ippFindAttribute(message, "printer-up-time", IPP_TAG_INTEGER);
  int value = a ? ippGetInteger(a, 0) : -1;
  ippDelete(message);
  return value;
}

TEST(PrinterAnswer, EveryByteIsLibcupsEncodingOfTheDescriptionAndTheQueueState)
{
  // mkdtemp replaces the XXXXXX in place. The directory holds the TLS key material and is removed
  // at the end.
  char keys[] = "/tmp/velmora-answer-XXXXXX";
  ASSERT_NE(mkdtemp(keys), nullptr);
  bool tls_on = false;
  {
    // The host lives in this inner block, so it is destroyed before its key directory is removed.
    test_host host("application/pdf,image/jpeg,image/urf",
                   [&](server *srv) { tls_on = server_use_tls(srv, keys); });
    ASSERT_NE(host.srv, nullptr);
    ASSERT_TRUE(tls_on);
    dnsservice *printer = host.add_printer("Office", "ipp/print/office");
    printer_status status;
    status.stopped = true;
    status.accepting = false;
    status.reasons = {"media-empty-warning", "paused"};
    status.message = "Load paper in tray 2";
    // The second value is 12 bytes: "index=2;", a NUL and "raw". Building it with a length keeps
    // the NUL, which the answer must carry through unchanged.
    status.supplies = {"index=1;class=supplyThatIsConsumed;type=toner;unit=percent;level=40;",
                       std::string("index=2;\0raw", 12)};
    status.supply_descriptions = {"Black Toner", "Waste"};
    status.changed = 2000000000; // after the registration: the state's time
    // The status must be in place before the first request, since every answer is compared with
    // it.
    ASSERT_EQ(set_printer_status(host.srv, "Office", status), 1);

    const std::vector<const char *> all = {"all"};
    // The subset mixes stored description attributes with changing ones, so both the copy loop and
    // the lambdas in expected_answer are filtered.
    const std::vector<const char *> subset = {
        "printer-name",         "media-supported",        "printer-state",
        "printer-up-time",      "printer-supply",         "printer-is-accepting-jobs",
        "queued-job-count",     "ipp-features-supported", "printer-state-change-date-time",
        "printer-state-reasons"};
    // Members with defaults let a row leave out the record size, the Accept-Encoding and gzipped.
    const struct
    {
      const char *name;
      bool tls;
      int version;
      std::vector<const char *> names;
      size_t record_max = 0;   // the client's largest TLS record (0: 16 KiB)
      std::string accept = ""; // the request's Accept-Encoding ("": none)
      bool gzipped = false;    // the answer comes in the gzip content coding
    } rows[] = {
        {"all, plain", false, 20, all},
        {"no requested-attributes, plain, IPP/1.1", false, 11, {}},
        {"a subset, plain", false, 20, subset},
        {"all, TLS", true, 20, all},
        {"a subset, TLS", true, 11, subset},
        // Records smaller than the answer's HTTP head.
        {"all, TLS records of 128 bytes", true, 20, all, 128},
        // What libcups asks for with every request.
        {"all, plain, libcups' Accept-Encoding", false, 20, all, 0, "deflate, gzip, identity",
         true},
        {"none asked for, TLS, gzip", true, 11, {}, 0, "gzip", true},
        {"all, TLS records of 128 bytes, gzip", true, 20, all, 128, "x-gzip;q=0.5", true},
        {"all, any coding", false, 20, all, 0, "*", true},
        // Only the whole description is compressed.
        {"a subset, gzip accepted", false, 20, subset, 0, "gzip, identity"},
        {"all, gzip refused", false, 20, all, 0, "gzip;q=0, identity"},
        {"all, gzip refused by q=0.000", false, 20, all, 0, "deflate, gzip; q=0.000"},
        {"all, any coding but gzip", false, 20, all, 0, "*, gzip;q=0"},
        {"all, deflate only", false, 20, all, 0, "deflate"},
    };
    // Request ids keep rising across all rows and both rounds, so each answer must echo its own
    // id.
    int id = 7;
    for (const auto &row : rows)
    {
      SCOPED_TRACE(row.name);
      // Each row opens a fresh connection and sends two requests on it. This checks that
      // keep-alive works and that leftover bytes in pending_ are used.
      Connection c(host.port, row.tls, row.record_max);
      ASSERT_TRUE(c.ok());
      for (int again = 0; again < 2; again++, id++)
      {
        ASSERT_TRUE(c.send(request(host.port, row.version, id, row.names, row.accept)));
        std::string head, body;
        ASSERT_TRUE(c.receive(head, body));
        // The head, its date aside.
        size_t date = head.find("\r\nDate: ");
        ASSERT_NE(date, std::string::npos);
        head.erase(date + 8, head.find("\r\n", date + 2) - (date + 8));
        // Content-Length is built from the received body's own size, so this checks the status
        // line, the fields present and their order.
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nDate: \r\nConnection: Keep-Alive\r\nKeep-Alive: "
                        "timeout=10\r\n" +
                            std::string(row.gzipped ? "Content-Encoding: gzip\r\n" : "") +
                            "Content-Type: application/ipp\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n");
        if (row.gzipped)
        {
          // The compressed size must be under a quarter of the decoded size. For example, a
          // 40000-byte answer must arrive in fewer than 10000 bytes.
          const size_t sent = body.size();
          body = gunzip(body);
          ASSERT_FALSE(body.empty()) << "not one whole gzip member";
          EXPECT_LT(sent * 4, body.size()) << "compressed to " << sent << " bytes";
        }
        // The expected answer is built after decompression, using the up time from the decoded
        // body.
        const std::string expected =
            expected_answer(printer, status, row.version, id, row.names, up_time_of(body));
        EXPECT_EQ(body.size(), expected.size());
        // On a mismatch, the message gives the offset of the first differing byte.
        EXPECT_TRUE(body == expected)
            << "the answers differ from byte "
            << std::mismatch(body.begin(), body.end(), expected.begin(), expected.end()).first -
                   body.begin();
      }
    }
  }
  // Runs after the host is gone, so nothing still uses the key files.
  std::filesystem::remove_all(keys);
}

} // namespace
