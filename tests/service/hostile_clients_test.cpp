// Clients that try to exhaust the service or confuse it, each through real loopback
// connections: oversized and endless requests, trickled heads, messages and bodies, framing
// tricks, uploads racing for one job, a full disk, symbolic links in the spool folder, and too
// many connections. Each case must end in its answer with the spool folder clean, and the next
// honest job must print.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service/ipp/ipp_jobs.h"
#include "tests/service/ipp_client.h"
#include "tests/service/service_fixture.h"
#include "tests/service/test_host.h"
#include "tests/service/ipp_memory.h"

namespace {

using velmora_test::RawConnection;

// Short limits so that every case ends quickly; the rules are the same as with the defaults.
void short_limits(server *srv)
{
  server_limits &l = srv->limits;
  l.head_timeout_ms = 600;
  l.message_timeout_ms = 600;
  l.progress_window_ms = 400;
  l.progress_min_bytes = 512;
  l.message_max_bytes = 64 * 1024;
  l.document_max_bytes = 1 << 20;
  l.job_stall_timeout_s = 1;
  l.handshake_timeout_ms = 600;
}

// The IPP encoding of a request (consumed).
std::string encode(ipp_t *request)
{
  return velmora_test::encodeIppMessage(request);
}

std::string print_message(const std::string &uri, const char *name, const char *format)
{
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
  ippSetRequestId(req, 7);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  return encode(req);
}

std::string post_head(const std::string &path, const std::string &framing)
{
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n" +
         framing + "\r\n";
}

std::string chunk(const std::string &data)
{
  char size[32];
  snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The status line of a raw answer ("" when none came).
std::string status_line(const std::string &response)
{
  return response.substr(0, response.find("\r\n"));
}

// The IPP status code in the body of a raw answer, or -1.
int ipp_status(const std::string &response)
{
  size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos || response.size() < body + 8 ||
      response.find("Content-Type: application/ipp") > body)
    return -1;
  return ((unsigned char)response[body + 6] << 8) | (unsigned char)response[body + 7];
}

// Sends data a byte every pause_ms until the peer closes or count bytes went (repeating
// data); true when the peer closed the connection first.
bool trickle(RawConnection &c, const std::string &data, size_t count, int pause_ms)
{
  for (size_t i = 0; i < count; i++)
  {
    if (!c.send(std::string(1, data[i % data.size()])))
      return true;
    if (c.closedByPeer(pause_ms))
      return true;
  }
  return false;
}

// A reproducible document that starts like a PDF.
std::string pdf_bytes(size_t size, char fill)
{
  std::string doc = "%PDF-1.4\n";
  doc.resize(size, fill);
  return doc;
}

class HostileClients : public ::testing::Test
{
public:
  void SetUp() override
  {
    char dir[] = "/tmp/velmora-hostile-keys-XXXXXX";
    keys = mkdtemp(dir);
    start();
  }

  void TearDown() override
  {
    host.reset();
    std::filesystem::remove_all(keys);
  }

  // (Re)starts the host with the short limits, changed further by extra.
  void start(const std::function<void(server *)> &extra = {})
  {
    host.reset();
    host = std::make_unique<test_host>(
        "application/pdf,image/jpeg,image/png,image/urf,application/octet-stream",
        [&](server *srv) {
          short_limits(srv);
          // Connections that begin with a TLS handshake are served encrypted.
          server_use_tls(srv, keys.c_str());
          if (extra)
            extra(srv);
        });
    ASSERT_NE(host->srv, nullptr);
    host->keep_content = true;
    host->add_printer("Office", "ipp/print/office");
    host->add_printer("Other", "ipp/print/other");
  }

  std::string uri(const char *rp = "ipp/print/office") { return host->printer_uri(rp); }

  // An honest Print-Job on the printer: answered OK and handed over byte for byte.
  void expect_honest_job_prints(const char *rp = "ipp/print/office")
  {
    size_t before = host->events("did").size();
    std::string doc = pdf_bytes(3000 + before, 'h');
    http_t *http = host->connect();
    ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri(rp));
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "honest");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    // The printer may still be finishing the hostile case's job for a moment (or, for a
    // stalled one, until its time-out): busy answers are retried for up to 30 s.
    ipp_t *resp = nullptr;
    for (int attempt = 0; attempt < 300; attempt++)
    {
      ippDelete(resp);
      resp = post(http, copy_request(req), "/" + std::string(rp), &doc);
      if (ippGetStatusCode(resp) != IPP_STATUS_ERROR_BUSY)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ippDelete(req);
    ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << status_message(resp);
    ippDelete(resp);
    httpClose(http);
    ASSERT_TRUE(host->wait_events("did", before + 1));
    job_event did = host->events("did").back();
    EXPECT_EQ(did.content, doc);
    unlink(did.filename.c_str());
  }

  static ipp_t *copy_request(ipp_t *req)
  {
    ipp_t *copy = ippNew();
    ippSetOperation(copy, ippGetOperation(req));
    ippSetRequestId(copy, 1);
    ippCopyAttributes(copy, req, 0, nullptr, nullptr);
    return copy;
  }

  // Files left in the spool folder.
  std::vector<std::string> spool_files() { return list_dir(host->spool); }

  // State of a printer's job (-1 when there is no such job).
  int job_state(const char *rp, int id)
  {
    dnsservice *printer = find_dnsservice(host->srv, ("/" + std::string(rp)).c_str());
    int state = -1;
    if (printer)
    {
      service_rwlock_write(&printer->rwlock);
      for (void *p = cupsArrayFirst(printer->jobs); p; p = cupsArrayNext(printer->jobs))
        if (static_cast<job *>(p)->id == id)
          state = static_cast<job *>(p)->state;
      service_rwlock_unlock(&printer->rwlock);
    }
    dnsservice_release(printer);
    return state;
  }

  std::unique_ptr<test_host> host;
  std::string keys; // the server's TLS key and certificate
};

// What a hostile case saw: the answer's status line (or ""), the IPP status in it (or -1),
// and whether the service closed the connection.
struct outcome
{
  std::string status;
  int ipp = -1;
  bool closed = false;
};

struct hostile_case
{
  const char *name;
  std::function<outcome(HostileClients *, RawConnection &)> run;
  std::string status; // expected status line
  int ipp;            // expected IPP status, -1 for none
  bool closes;        // the service ends the connection
  int aborted_job;    // id of a job that must end aborted (0 for none)
};

outcome finish(RawConnection &c, std::string response)
{
  outcome o;
  o.status = status_line(response);
  o.ipp = ipp_status(response);
  o.closed = c.closedByPeer(3000);
  return o;
}

TEST_F(HostileClients, EachHostileRequestEndsInItsAnswerAndTheNextJobPrints)
{
  const std::string office = "/ipp/print/office";
  const hostile_case cases[] = {
      {"attributes streamed without end",
       [&](HostileClients *t, RawConnection &c) {
         ipp_t *req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, t->uri());
         std::string msg = encode(req);
         msg.pop_back(); // no end tag yet: attributes keep coming
         c.send(post_head(office, "Transfer-Encoding: chunked\r\n") + chunk(msg));
         std::string attr = ipp_attr(IPP_TAG_KEYWORD, "x-filler", "v");
         std::string block;
         for (int i = 0; i < 500; i++)
           block += attr;
         for (int i = 0; i < 400 && c.send(chunk(block)); i++)
           ;
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 413 Request Entity Too Large", -1, true, 0},
      {"10k values in one attribute",
       [&](HostileClients *t, RawConnection &c) {
         ipp_t *req = new_request(IPP_OP_CREATE_JOB, t->uri());
         std::vector<std::string> values(10000, "na_letter_8.5x11in");
         std::vector<const char *> ptrs;
         for (auto &v : values)
           ptrs.push_back(v.c_str());
         ippAddStrings(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", (int)ptrs.size(), nullptr,
                       ptrs.data());
         std::string msg = encode(req);
         c.send(post_head(office, "Content-Length: " + std::to_string(msg.size()) + "\r\n") + msg);
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 413 Request Entity Too Large", -1, true, 0},
      {"document chunked without end",
       [&](HostileClients *t, RawConnection &c) {
         std::string msg = print_message(t->uri(), "endless", "application/pdf");
         c.send(post_head(office, "Transfer-Encoding: chunked\r\n") + chunk(msg + "%PDF-1.4\n"));
         std::string block(64 * 1024, 'e');
         for (int i = 0; i < 64 && c.send(chunk(block)); i++) // 4 MiB, past 1 MiB + 1 MiB
           ;
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 200 OK", IPP_STATUS_ERROR_REQUEST_ENTITY, true, 1},
      {"head trickled in",
       [&](HostileClients *, RawConnection &c) {
         c.send("GET / HTTP/1.1\r\nHost: localhost\r\n");
         outcome o;
         o.closed = trickle(c, "X-Slow: 1\r\n", 400, 50);
         o.status = status_line(c.receiveUntil("\r\n", 100));
         return o;
       },
       "", -1, true, 0},
      {"IPP message trickled in",
       [&](HostileClients *t, RawConnection &c) {
         std::string msg = print_message(t->uri(), "slow", "application/pdf");
         c.send(post_head(office, "Content-Length: " + std::to_string(msg.size() + 100) + "\r\n"));
         outcome o;
         trickle(c, msg, msg.size(), 50);
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 408 Request Timeout", -1, true, 0},
      {"document trickled in",
       [&](HostileClients *t, RawConnection &c) {
         std::string msg = print_message(t->uri(), "trickled", "application/pdf");
         c.send(
             post_head(office, "Content-Length: " + std::to_string(msg.size() + 100000) + "\r\n") +
             msg + "%PDF-1.4\n");
         outcome o;
         o.closed = trickle(c, "t", 1000, 50);
         o.status = status_line(c.receiveUntil("\r\n", 100));
         return o;
       },
       "", -1, true, 1},
      {"refused upload trickling on",
       [&](HostileClients *t, RawConnection &c) {
         ipp_t *req = new_request(IPP_OP_PRINT_JOB, t->uri());
         ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                      "application/pdf");
         ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-k-octets", 1 << 20);
         std::string msg = encode(req);
         c.send(
             post_head(office, "Content-Length: " + std::to_string(msg.size() + 100000) + "\r\n") +
             msg + "%PDF-1.4\n");
         trickle(c, "t", 1000, 50);
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 200 OK", IPP_STATUS_ERROR_REQUEST_ENTITY, true, 0},
      {"two different Content-Length fields",
       [&](HostileClients *t, RawConnection &c) {
         std::string msg = print_message(t->uri(), "dup", "application/pdf");
         c.send(post_head(office, "Content-Length: " + std::to_string(msg.size()) +
                                      "\r\nContent-Length: " + std::to_string(msg.size() + 20) +
                                      "\r\n") +
                msg + pdf_bytes(20, 'd'));
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 400 Bad Request", -1, true, 0},
      {"Content-Length with Transfer-Encoding",
       [&](HostileClients *t, RawConnection &c) {
         std::string msg = print_message(t->uri(), "both", "application/pdf");
         c.send(post_head(office, "Content-Length: " + std::to_string(msg.size() + 20) +
                                      "\r\nTransfer-Encoding: chunked\r\n") +
                chunk(msg + pdf_bytes(20, 'b')) + "0\r\n\r\n");
         return finish(c, c.receiveResponse());
       },
       "HTTP/1.1 400 Bad Request", -1, true, 0},
      {"the same Content-Length twice is one length",
       [&](HostileClients *, RawConnection &c) {
         c.send(
             "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n");
         outcome o;
         o.status = status_line(c.receiveUntil("\r\n\r\n"));
         o.closed = c.closedByPeer(300);
         return o;
       },
       "HTTP/1.1 200 OK", -1, false, 0},
      {"Connection: close",
       [&](HostileClients *, RawConnection &c) {
         c.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
         std::string head = c.receiveUntil("\r\n\r\n");
         outcome o;
         o.status = status_line(head);
         EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
         o.closed = c.closedByPeer(3000);
         return o;
       },
       "HTTP/1.1 200 OK", -1, true, 0},
      {"TLS handshake stalled after its first bytes",
       [&](HostileClients *, RawConnection &c) {
         c.send(std::string("\x16\x03\x01", 3));
         outcome o;
         o.closed = c.closedByPeer(3000);
         return o;
       },
       "", -1, true, 0},
      {"garbage in a TLS handshake record",
       [&](HostileClients *, RawConnection &c) {
         // A ClientHello whose body ends in the middle of its random bytes.
         c.send(std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03GA", 13));
         outcome o;
         o.closed = c.closedByPeer(300); // at once, not after the handshake time
         return o;
       },
       "", -1, true, 0},
      {"garbage after the handshake byte",
       [&](HostileClients *, RawConnection &c) {
         c.send("\x16" + std::string(300, 'G'));
         outcome o;
         o.closed = c.closedByPeer(3000);
         return o;
       },
       "", -1, true, 0},
      {"TLS handshake flood from one address",
       [&](HostileClients *t, RawConnection &c) {
         // More stalled handshakes than one address may open; meanwhile a client on the
         // other address is served over TLS, and every one of the flood is closed in time.
         std::vector<std::unique_ptr<RawConnection>> flood;
         for (int i = 0; i < MAX_CLIENTS_PER_HOST + 8; i++)
         {
           flood.push_back(std::make_unique<RawConnection>(AF_INET, t->host->port));
           flood.back()->send(std::string("\x16\x03\x01\x02", 4));
         }
         c.send(std::string("\x16\x03\x01\x02", 4));
         http_t *http = httpConnect2("::1", t->host->port, nullptr, AF_UNSPEC,
                                     HTTP_ENCRYPTION_ALWAYS, 1, 5000, nullptr);
         EXPECT_NE(http, nullptr);
         if (http)
         {
           ipp_t *resp = post(http,
                              new_request(IPP_OP_GET_PRINTER_ATTRIBUTES,
                                          t->host->printer_uri("ipp/print/office", true)),
                              "/ipp/print/office");
           EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
           ippDelete(resp);
           httpClose(http);
         }
         outcome o;
         o.closed = c.closedByPeer(3000);
         for (auto &f : flood)
           o.closed = f->closedByPeer(3000) && o.closed;
         return o;
       },
       "", -1, true, 0},
  };

  for (const hostile_case &row : cases)
  {
    SCOPED_TRACE(row.name);
    int next_id = host->srv->next_job_id.load();
    {
      RawConnection c(AF_INET, host->port);
      ASSERT_TRUE(c.connected());
      outcome o = row.run(this, c);
      EXPECT_EQ(o.status, row.status);
      EXPECT_EQ(o.ipp, row.ipp);
      EXPECT_EQ(o.closed, row.closes);
    }
    if (row.aborted_job)
    {
      int id = next_id + row.aborted_job - 1;
      for (int i = 0; i < 100 && job_state("ipp/print/office", id) != IPP_JSTATE_ABORTED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(job_state("ipp/print/office", id), IPP_JSTATE_ABORTED);
    }
    // Disk bounded: nothing of the hostile request stays in the spool folder.
    for (int i = 0; i < 100 && !spool_files().empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(spool_files().empty()) << spool_files().front();
    expect_honest_job_prints();
  }
}

// A libcups client whose request is over the budget, and which is still sending its
// document, reads the 413 answer (the service lingers before closing rather than resetting
// the connection under it); the next job prints.
TEST_F(HostileClients, AnOversizedRequestFromLibcupsReads413)
{
  http_t *http = host->connect();
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  std::vector<std::string> values(8000, "na_letter_8.5x11in");
  std::vector<const char *> ptrs;
  for (auto &v : values)
    ptrs.push_back(v.c_str());
  ippAddStrings(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", (int)ptrs.size(), nullptr, ptrs.data());
  std::string doc = pdf_bytes(4 << 20, 'b');
  http_status_t status =
      cupsSendRequest(http, req, "/ipp/print/office", ippLength(req) + doc.size());
  for (size_t pos = 0; status == HTTP_STATUS_CONTINUE && pos < doc.size(); pos += 65536)
    status =
        cupsWriteRequestData(http, doc.data() + pos, std::min<size_t>(65536, doc.size() - pos));
  ipp_t *resp = cupsGetResponse(http, "/ipp/print/office");
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(httpGetStatus(http), HTTP_STATUS_REQUEST_TOO_LARGE);
  ippDelete(resp);
  ippDelete(req);
  httpClose(http);
  EXPECT_TRUE(host->events("will").empty());
  expect_honest_job_prints();
}

// A job carries only the attributes a job defines: job-id, job-uri, job-state and other job
// description attributes that a client sends are neither stored nor answered back.
TEST_F(HostileClients, ClientSuppliedJobDescriptionIsNeitherStoredNorEchoed)
{
  http_t *http = host->connect();
  ipp_t *req = new_request(IPP_OP_CREATE_JOB, uri());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "planted");
  ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 4242);
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr, "ipp://evil/jobs/4242");
  ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
               "job-completed-successfully");
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, "job-state-message", nullptr, "forged");
  ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-completed", 1);
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, "root");
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "x-unknown", nullptr, "kept?");
  ipp_t *resp = post(http, req, "/ipp/print/office");
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(int_attr(resp, "job-id"), 1);
  ippDelete(resp);

  ipp_t *list = new_request(IPP_OP_GET_JOBS, uri());
  ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  resp = post(http, list, "/ipp/print/office");
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  std::map<std::string, int> seen;
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    if (ippGetName(a) && ippGetGroupTag(a) == IPP_TAG_JOB)
      seen[ippGetName(a)]++;
  for (const char *name : {"job-id", "job-uri", "job-state", "job-state-reasons",
                           "job-originating-user-name", "sides"})
    EXPECT_EQ(seen[name], 1) << name;
  for (const char *name : {"job-state-message", "x-unknown"})
    EXPECT_EQ(seen[name], 0) << name;
  EXPECT_EQ(int_attr(resp, "job-id"), 1);
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_HELD);
  EXPECT_EQ(str_attr(resp, "job-originating-user-name"), "tester");
  EXPECT_EQ(str_attr(resp, "job-uri").find("evil"), std::string::npos);
  ippDelete(resp);
  httpClose(http);
}

// Send-Document can give a document only to a job made by Create-Job: a Print-Job whose
// document has not begun to be stored (its first bytes are still awaited for auto-typing) is
// not a job another connection can write into.
TEST_F(HostileClients, SendDocumentCannotClaimAPrintJobAwaitingItsDocument)
{
  // The stalled Print-Job must outlive the progress rule here.
  start([](server *srv) { srv->limits.progress_window_ms = 0; });
  RawConnection print(AF_INET, host->port);
  std::string msg = print_message(uri(), "stalled", "application/octet-stream");
  std::string doc = pdf_bytes(2000, 's');
  ASSERT_TRUE(
      print.send(post_head("/ipp/print/office",
                           "Content-Length: " + std::to_string(msg.size() + doc.size()) + "\r\n") +
                 msg + doc.substr(0, 3)));
  // Job 1 exists once the printer is busy.
  for (int i = 0; i < 100 && job_state("ipp/print/office", 1) < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(job_state("ipp/print/office", 1), IPP_JSTATE_HELD);

  http_t *http = host->connect();
  ipp_t *req = new_request(IPP_OP_SEND_DOCUMENT, uri());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
  ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", 1);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  std::string other = pdf_bytes(500, 'o');
  ipp_t *resp = post(http, req, "/ipp/print/office", &other);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_NOT_POSSIBLE);
  ippDelete(resp);

  // Nor can a closing Send-Document end it.
  req = new_request(IPP_OP_SEND_DOCUMENT, uri());
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
  ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", 1);
  resp = post(http, req, "/ipp/print/office");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_NOT_POSSIBLE);
  ippDelete(resp);
  httpClose(http);

  // The Print-Job's own document completes it, once.
  ASSERT_TRUE(print.send(doc.substr(3)));
  std::string answer = print.receiveResponse();
  EXPECT_EQ(ipp_status(answer), IPP_STATUS_OK);
  ASSERT_TRUE(host->wait_events("did", 1));
  EXPECT_EQ(host->events("did").size(), 1u);
  EXPECT_EQ(host->events("did")[0].content, doc);
  EXPECT_EQ(job_state("ipp/print/office", 1), IPP_JSTATE_COMPLETED);
  unlink(host->events("did")[0].filename.c_str());
}

// A symbolic link planted at the name the next job's file would take is never followed,
// whether it points at a file or at nothing.
TEST_F(HostileClients, SymlinkAtTheNextSpoolNameIsNotFollowed)
{
  char outside_dir[] = "/tmp/velmora-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside_dir), nullptr);
  std::string existing = std::string(outside_dir) + "/precious";
  std::string missing = std::string(outside_dir) + "/created";
  {
    FILE *f = fopen(existing.c_str(), "w");
    fputs("precious", f);
    fclose(f);
  }
  struct
  {
    const char *job_name;
    std::string target;
  } rows[] = {{"linked", existing}, {"dangling", missing}};
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.job_name);
    std::string link = host->spool + "/" + row.job_name + ".pdf";
    ASSERT_EQ(symlink(row.target.c_str(), link.c_str()), 0);
    http_t *http = host->connect();
    ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, row.job_name);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    std::string doc = pdf_bytes(100, 'L');
    size_t before = host->events("did").size();
    ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    ippDelete(resp);
    httpClose(http);
    ASSERT_TRUE(host->wait_events("did", before + 1));
    job_event did = host->events("did").back();
    EXPECT_EQ(did.filename, host->spool + "/" + row.job_name + " 2.pdf");
    EXPECT_EQ(did.content, doc);
    unlink(did.filename.c_str());
    unlink(link.c_str());
  }
  EXPECT_EQ(read_file(existing), "precious");
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  unlink(existing.c_str());
  rmdir(outside_dir);
}

// A document larger than a job may store is refused up front when announced, and aborted (its
// partial file deleted) when it just keeps coming.
TEST_F(HostileClients, OversizedDocumentsAreRefused)
{
  http_t *http = host->connect();
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-k-octets", 4096);
  std::string doc = pdf_bytes(100, 'k');
  ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_REQUEST_ENTITY);
  ippDelete(resp);

  req = new_request(IPP_OP_PRINT_JOB, uri());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  doc = pdf_bytes((1 << 20) + 1, 'k');
  resp = post(http, req, "/ipp/print/office", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_REQUEST_ENTITY);
  ippDelete(resp);
  httpClose(http);
  EXPECT_TRUE(spool_files().empty());
  EXPECT_TRUE(host->events("did").empty());
  expect_honest_job_prints();
}

// A job whose document stopped arriving does not hold its printer past the stall time-out,
// even while its connection still counts as receiving.
TEST_F(HostileClients, AReceivingJobNeverHoldsItsPrinterPastTheStallTime)
{
  // No progress rule here: only the job's own stall time-out can free the printer.
  start([](server *srv) { srv->limits.progress_window_ms = 0; });
  RawConnection c(AF_INET, host->port);
  std::string msg = print_message(uri(), "stuck", "application/pdf");
  ASSERT_TRUE(c.send(post_head("/ipp/print/office",
                               "Content-Length: " + std::to_string(msg.size() + 5000) + "\r\n") +
                     msg + pdf_bytes(100, 'u')));
  ASSERT_TRUE(host->wait_events("will", 1));
  // The honest job is answered busy until the stall time-out frees the printer.
  expect_honest_job_prints();
  EXPECT_EQ(job_state("ipp/print/office", 1), IPP_JSTATE_ABORTED);
  // The stalled writer, woken by more bytes, stops and deletes its file.
  c.send(std::string(4900, 'u'));
  EXPECT_EQ(ipp_status(c.receiveResponse()), IPP_STATUS_ERROR_INTERNAL);
  for (int i = 0; i < 100 && !spool_files().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(spool_files().empty());
}

// A spool folder on a nearly full file system refuses new jobs; a disk that fills during an
// upload aborts the job and deletes its partial file; the printer takes the next job.
TEST(HostileDisk, FullSpoolFileSystemAbortsCleanly)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a small file system needs root";
  char dir[] = "/tmp/velmora-tmpfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  if (mount("velmora-test", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
  {
    rmdir(dir);
    GTEST_SKIP() << "tmpfs mount failed: " << strerror(errno);
  }
  std::string spool = dir;
  {
    test_host host("application/pdf", [&](server *srv) {
      short_limits(srv);
      srv->limits.document_max_bytes = 64 << 20;
      srv->limits.spool_min_free = 1 << 20;
      free(srv->directory);
      srv->directory = strdup(spool.c_str());
    });
    ASSERT_NE(host.srv, nullptr);
    host.add_printer("Office", "ipp/print/office");
    std::string uri = host.printer_uri("ipp/print/office");
    auto print = [&](const std::string &doc) {
      http_t *http = host.connect();
      ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/pdf");
      ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
      ipp_status_t status = ippGetStatusCode(resp);
      ippDelete(resp);
      httpClose(http);
      return status;
    };

    // Past the free space during the upload (4.5 MB into 4 MB).
    EXPECT_EQ(print(pdf_bytes((4 << 20) + (512 << 10), 'f')), IPP_STATUS_ERROR_TEMPORARY);
    EXPECT_TRUE(list_dir(spool).empty());

    // Nearly full before the job: refused before any file is made.
    std::string filler = spool + "/filler";
    FILE *f = fopen(filler.c_str(), "w");
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 3; i++)
      fwrite(block.data(), 1, block.size(), f);
    fwrite(block.data(), 1, block.size() / 2, f);
    fclose(f);
    EXPECT_EQ(print(pdf_bytes(1000, 'n')), IPP_STATUS_ERROR_TEMPORARY);
    EXPECT_EQ(list_dir(spool), std::vector<std::string>{"filler"});
    unlink(filler.c_str());

    // Room again: the next job prints.
    std::string doc = pdf_bytes(100000, 'g');
    EXPECT_EQ(print(doc), IPP_STATUS_OK);
    ASSERT_TRUE(host.wait_events("did", 1));
    EXPECT_EQ(read_file(host.events("did")[0].filename), doc);
    unlink(host.events("did")[0].filename.c_str());
  }
  umount2(dir, MNT_DETACH);
  rmdir(dir);
}

// A file size limit (RLIMIT_FSIZE) hit during an upload aborts the job as a full disk does;
// run in a child, since the limit is the process's.
TEST(HostileDisk, FileSizeLimitDuringUploadAbortsCleanly)
{
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    signal(SIGXFSZ, SIG_IGN);
    int code = 0;
    {
      test_host host("application/pdf", [](server *srv) {
        short_limits(srv);
        srv->limits.document_max_bytes = 64 << 20;
      });
      rlimit limit = {2 << 20, 2 << 20};
      setrlimit(RLIMIT_FSIZE, &limit);
      host.add_printer("Office", "ipp/print/office");
      http_t *http = host.connect();
      ipp_t *req = new_request(IPP_OP_PRINT_JOB, host.printer_uri("ipp/print/office"));
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/pdf");
      std::string doc = pdf_bytes((2 << 20) + (512 << 10), 'r');
      ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
      if (ippGetStatusCode(resp) != IPP_STATUS_ERROR_TEMPORARY)
        code |= 1;
      ippDelete(resp);
      httpClose(http);
      if (!list_dir(host.spool).empty())
        code |= 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the job was not refused as temporary";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a partial file stayed";
}

// Connections: a peer with too many open gets 503 at once; others are served.
TEST(ConnectionCaps, OnePeerBeyondItsLimitIsAnswered503)
{
  test_host host("application/pdf", [](server *srv) { srv->limits.max_clients_per_host = 4; });
  ASSERT_NE(host.srv, nullptr);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; i++)
  {
    idle.push_back(std::make_unique<RawConnection>(AF_INET, host.port));
    ASSERT_TRUE(idle.back()->connected());
    // Each is served, so each has been accepted before the next one comes.
    idle.back()->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status_line(idle.back()->receiveResponse()), "HTTP/1.1 200 OK");
  }
  RawConnection extra(AF_INET, host.port);
  std::string answer = extra.receiveUntil("\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(extra.closedByPeer());

  // Another address is another peer.
  RawConnection other(AF_INET6, host.port);
  other.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(other.receiveResponse()), "HTTP/1.1 200 OK");

  // A slot given back is taken again.
  idle.pop_back();
  std::string status;
  for (int attempt = 0; attempt < 50 && status != "HTTP/1.1 200 OK"; attempt++)
  {
    RawConnection again(AF_INET, host.port);
    again.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    status = status_line(again.receiveResponse());
    if (status != "HTTP/1.1 200 OK")
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// With a low descriptor limit the connection cap is lowered, and one address still holds at
// most a sixteenth of it: past that share it is answered 503, while another address is served.
TEST(ConnectionCaps, OneAddressHoldsASmallShareOfALoweredConnectionCap)
{
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  test_host host("application/pdf");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0); // the server keeps the limits it computed
  ASSERT_NE(host.srv, nullptr);
  const int share = host.srv->limits.max_connections / HOST_CONNECTION_SHARE;
  ASSERT_LT(share, MAX_CLIENTS_PER_HOST);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < share; i++)
  {
    open.push_back(std::make_unique<RawConnection>("127.0.0.2", host.port));
    open.back()->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(status_line(open.back()->receiveResponse()), "HTTP/1.1 200 OK") << i;
  }
  RawConnection extra("127.0.0.2", host.port);
  EXPECT_EQ(status_line(extra.receiveUntil("\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  RawConnection other("127.0.0.3", host.port);
  other.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(other.receiveResponse()), "HTTP/1.1 200 OK");
}

// A full server serves no further request until a slot is free, then serves it: with every
// thread taken the request waits in the loop; with every connection taken the peer waits in
// the kernel's backlog, since the listeners are not polled.
TEST(ConnectionCaps, AFullServerLetsTheNextPeerWaitUntilASlotIsFree)
{
  const struct
  {
    const char *name;
    int max_clients, max_connections;
  } rows[] = {{"every thread taken", 4, 1000}, {"every connection taken", 1000, 4}};
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.name);
    test_host host("application/pdf", [&](server *srv) {
      srv->limits.max_clients = row.max_clients;
      srv->limits.max_connections = row.max_connections;
      srv->limits.evict_idle_ms = 600000; // no idle connection is closed for it here
    });
    ASSERT_NE(host.srv, nullptr);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 4; i++)
    {
      open.push_back(std::make_unique<RawConnection>(AF_INET, host.port));
      open.back()->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(status_line(open.back()->receiveResponse()), "HTTP/1.1 200 OK");
    }
    RawConnection waiting(AF_INET6, host.port);
    ASSERT_TRUE(waiting.connected());
    waiting.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(waiting.receiveUntil("\r\n\r\n", 500), "");
    open.erase(open.begin());
    EXPECT_EQ(status_line(waiting.receiveResponse()), "HTTP/1.1 200 OK");
  }
}

// A few addresses whose requests' bodies trickle in (here they stall partway, the slowest
// trickle) hold only their own share of the threads: with as many such requests as the
// server has threads, from four addresses, a Get-Printer-Attributes from a fifth address is
// answered while every one of them is still open.
TEST(ConnectionCaps, TricklingBodiesFromAFewAddressesLeaveThreadsForOthers)
{
  test_host host("application/pdf", [](server *srv) {
    // The trickling requests stay open through the test: only the test ends them.
    srv->limits.head_timeout_ms = 120000;
    srv->limits.message_timeout_ms = 120000;
    // As by default (the descriptor limit of the test may lower the server's own).
    srv->limits.max_clients_per_host = MAX_CLIENTS_PER_HOST;
  });
  ASSERT_NE(host.srv, nullptr);
  host.add_printer("Office", "ipp/print/office");
  const std::string path = "/ipp/print/office";
  std::string gpa =
      encode(new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, host.printer_uri("ipp/print/office")));
  std::string framing = "Content-Length: " + std::to_string(gpa.size()) + "\r\n";

  const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const int per_address = MAX_CLIENTS / 4;
  ASSERT_LE(per_address, host.srv->limits.max_clients_per_host);
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (const char *source : sources)
    for (int i = 0; i < per_address; i++)
    {
      trickling.push_back(std::make_unique<RawConnection>(source, host.port));
      ASSERT_TRUE(trickling.back()->connected());
      ASSERT_TRUE(trickling.back()->send(post_head(path, framing) + gpa.substr(0, 5)));
    }
  // The server has given them every thread they may have (all, without a share per address).
  auto count = [&](int server::*field) {
    pthread_mutex_lock(&host.srv->threads_lock);
    int n = host.srv->*field;
    pthread_mutex_unlock(&host.srv->threads_lock);
    return n;
  };
  int share = host.srv->limits.max_served_per_host;
  int held = std::min(MAX_CLIENTS, 4 * (share > 0 ? std::min(share, per_address) : per_address));
  for (int i = 0; i < 500 && count(&server::served) < held; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count(&server::served), held);

  RawConnection honest("127.0.0.6", host.port);
  ASSERT_TRUE(honest.send(post_head(path, framing) + gpa));
  std::string answer = honest.receiveResponse(30000);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(ipp_status(answer), IPP_STATUS_OK);

  // Every trickling request is still open.
  pthread_mutex_lock(&host.srv->threads_lock);
  int open = cupsArrayCount(host.srv->clients);
  pthread_mutex_unlock(&host.srv->threads_lock);
  EXPECT_GE(open, (int)trickling.size());
}

// A peer that holds its share of the threads with idle keep-alive connections is not shut out:
// its next request closes its own longest idle connection and is served; other peers' idle
// connections are left alone.
TEST(ConnectionCaps, APeerAtItsShareMakesRoomFromItsOwnIdleConnection)
{
  test_host host("application/pdf", [](server *srv) {
    srv->limits.max_served_per_host = 2;
    srv->limits.evict_idle_ms = 200;
  });
  ASSERT_NE(host.srv, nullptr);
  RawConnection other("127.0.0.3", host.port);
  std::vector<std::unique_ptr<RawConnection>> own;
  for (int i = 0; i < 2; i++)
    own.push_back(std::make_unique<RawConnection>("127.0.0.2", host.port));
  for (RawConnection *c : {own[0].get(), own[1].get(), &other})
  {
    c->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status_line(c->receiveResponse()), "HTTP/1.1 200 OK");
  }
  // The idle ones age past the eviction time: that wait is the behaviour.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 200));
  RawConnection next("127.0.0.2", host.port);
  next.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(next.receiveResponse()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(own[0]->closedByPeer(1000));
  other.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(other.receiveResponse()), "HTTP/1.1 200 OK");
}

// Connections that never send anything cost no thread: many of them leave every thread free
// for peers that do send requests.
TEST(ConnectionCaps, SilentConnectionsDoNotTakeThreads)
{
  test_host host("application/pdf", [](server *srv) {
    srv->limits.max_clients = 4;
    srv->limits.max_clients_per_host = 100;
  });
  ASSERT_NE(host.srv, nullptr);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 40; i++)
    silent.push_back(std::make_unique<RawConnection>(AF_INET, host.port));
  for (int i = 0; i < 8; i++)
  {
    RawConnection c(AF_INET6, host.port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(c.receiveResponse()), "HTTP/1.1 200 OK") << i;
  }
}

// A full server closes the connection that has waited longest for its next request when a
// new peer is waiting; connections serving a request are left alone.
TEST(ConnectionCaps, AFullServerMakesRoomFromTheLongestIdleConnection)
{
  test_host host("application/pdf", [](server *srv) {
    srv->limits.max_clients = 4;
    srv->limits.evict_idle_ms = 200;
    srv->limits.head_timeout_ms = 20000;
  });
  ASSERT_NE(host.srv, nullptr);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; i++)
  {
    open.push_back(std::make_unique<RawConnection>(AF_INET, host.port));
    open.back()->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status_line(open.back()->receiveResponse()), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The fourth is in the middle of a request head: busy, never chosen.
  RawConnection busy(AF_INET, host.port);
  busy.send("OPTIONS * HTTP/1.1\r\n");
  // All four are served (the server has them), then the idle ones age past the eviction
  // time: that wait is the behaviour, not a guess at another thread's progress.
  auto served = [&] {
    pthread_mutex_lock(&host.srv->threads_lock);
    int n = host.srv->served;
    pthread_mutex_unlock(&host.srv->threads_lock);
    return n;
  };
  for (int i = 0; i < 300 && served() < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(served(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 200));

  RawConnection next(AF_INET6, host.port);
  next.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status_line(next.receiveResponse()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(open[0]->closedByPeer(100));
  busy.send("Host: localhost\r\n\r\n");
  EXPECT_EQ(status_line(busy.receiveResponse()), "HTTP/1.1 200 OK");
  for (size_t i = 1; i < open.size(); i++)
  {
    open[i]->send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status_line(open[i]->receiveResponse()), "HTTP/1.1 200 OK") << i;
  }
}

// Out of file descriptors, a listener stays readable while accept fails: the loop must rest
// rather than spin, and serve again once descriptors are free. Run in a child, since the
// limit is the process's.
TEST(ConnectionCaps, RunningOutOfFileDescriptorsDoesNotSpin)
{
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    close(to_child[1]);
    close(to_parent[0]);
    {
      test_host host("application/pdf");
      // The loop thread answers once before descriptors run out: the sanitizers check its
      // first steps with a pipe of their own, and would report a fault that is not there.
      {
        RawConnection warm(AF_INET, host.port);
        warm.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        if (status_line(warm.receiveResponse()) != "HTTP/1.1 200 OK")
          _exit(3);
      }
      int highest = 0;
      for (const std::string &name : list_dir("/proc/self/fd"))
        highest = std::max(highest, atoi(name.c_str()));
      rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = (rlim_t)highest + 1;
      setrlimit(RLIMIT_NOFILE, &limit);
      // Every free descriptor number below the limit is taken, but for four.
      std::vector<int> taken;
      for (int i = 0; i < 4096; i++)
      {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          break;
        taken.push_back(fd);
      }
      for (int i = 0; i < 4 && !taken.empty(); i++)
      {
        close(taken.back());
        taken.pop_back();
      }
      int port = host.port;
      ssize_t n = write(to_parent[1], &port, sizeof(port));
      // Told that the connections are open: count failed accepts over one second.
      char go;
      n = read(to_child[0], &go, 1);
      // The count starts once the flood has used up the descriptors (the first failed accept;
      // bounded at 10 s), and runs for one second.
      long long at_go = host.srv->accept_failures;
      for (int i = 0; i < 1000 && host.srv->accept_failures == at_go; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      long long before = host.srv->accept_failures;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      long long failures = host.srv->accept_failures - before;
      n = write(to_parent[1], &failures, sizeof(failures));
      n = read(to_child[0], &go, 1); // the parent checked that we serve again
      (void)n;
    }
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  // A child that died shows as a failed read or write here, not as SIGPIPE ending the test.
  struct sigaction ignore_pipe = {}, previous = {};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &previous);
  int port = 0;
  ASSERT_EQ(read(to_parent[0], &port, sizeof(port)), (ssize_t)sizeof(port));
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 20; i++)
      flood.push_back(std::make_unique<RawConnection>(AF_INET, (unsigned)port));
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    long long failures = -1;
    ASSERT_EQ(read(to_parent[0], &failures, sizeof(failures)), (ssize_t)sizeof(failures));
    // Resting ACCEPT_RETRY_MS between tries gives a handful; spinning gives millions.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 2 * (1000 / ACCEPT_RETRY_MS) + 2);
  }
  // The flood is gone: the server takes connections again.
  std::string status;
  for (int attempt = 0; attempt < 50 && status != "HTTP/1.1 200 OK"; attempt++)
  {
    RawConnection c(AF_INET, (unsigned)port);
    c.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    status = status_line(c.receiveResponse(1000));
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  ASSERT_EQ(write(to_child[1], "d", 1), 1);
  int child_status = 0;
  ASSERT_EQ(waitpid(pid, &child_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  close(to_child[1]);
  close(to_parent[0]);
  sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
