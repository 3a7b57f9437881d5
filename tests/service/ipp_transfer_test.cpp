// Documents on the wire: exact bytes from a few bytes to 200 MB, clients that disconnect in
// the middle of a document, and printers that receive at the same time.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/service/ipp_client.h"
#include "tests/service/test_host.h"
#include "tests/support/loopback.h"

namespace {

// A reproducible byte stream that starts like a PDF.
class byte_stream
{
public:
  // Or-ing in 1 keeps the xorshift state odd and so never zero, since a zero state would stay zero
  // and yield only zero bytes. Two streams built from the same seed give the same bytes, which
  // lets the sender and the checker agree without storing the document.
  explicit byte_stream(uint64_t seed) : state(seed | 1) {}
  // The state advances once per byte whatever offset is, so bytes depend on how many were drawn
  // before; a stream must be filled consecutively from offset 0. The offset only decides where the
  // five-byte header goes: filling 3 bytes at 0 gives "%PD", and the next 3 at offset 3 give "F-"
  // and one stream byte.
  void fill(char *out, size_t size, size_t offset)
  {
    for (size_t i = 0; i < size; i++)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      size_t at = offset + i;
      // Positions 0 to 4 take the header, yet the state still steps for them, so a checking stream
      // filled the same way stays in step. Every other byte is bits 24 to 31 of the state.
      out[i] = at < 5 ? "%PDF-"[at] : (char)(state >> 24);
    }
  }

private:
  // Carried across fill calls; this is what makes consecutive fills continue one stream.
  uint64_t state;
};

// The caller owns the returned request and must ippDelete it.
ipp_t *print_request(const std::string &uri, const char *name)
{
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  return req;
}

// Streams size bytes of seed's stream as a Print-Job; the response status.
ipp_status_t stream_print(test_host &host, const std::string &rp, const char *name, size_t size,
                          uint64_t seed)
{
  http_t *http = host.connect();
  ipp_t *req = print_request(host.printer_uri(rp), name);
  std::string resource = "/" + rp;
  // The announced length is the encoded request plus the whole document, so the server expects
  // exactly size document bytes after the IPP part. HTTP_STATUS_CONTINUE means the body may
  // follow.
  http_status_t status = cupsSendRequest(http, req, resource.c_str(), ippLength(req) + size);
  byte_stream bytes(seed);
  std::vector<char> chunk(1 << 20);
  // The loop stops at the first write that does not return continue, so a refused upload ends
  // early and its response is still read. For size (1 << 20) + 3 it sends one full 1 MiB chunk,
  // then 3 bytes filled at offset 1 MiB.
  for (size_t pos = 0; status == HTTP_STATUS_CONTINUE && pos < size; pos += chunk.size())
  {
    size_t n = std::min(chunk.size(), size - pos);
    bytes.fill(chunk.data(), n, pos);
    status = cupsWriteRequestData(http, chunk.data(), n);
  }
  ipp_t *resp = cupsGetResponse(http, resource.c_str());
  // No response at all becomes an internal error, so callers comparing with IPP_STATUS_OK see a
  // failure.
  ipp_status_t result = resp ? ippGetStatusCode(resp) : IPP_STATUS_ERROR_INTERNAL;
  ippDelete(resp);
  ippDelete(req);
  httpClose(http);
  return result;
}

// Compares a file with size bytes of seed's stream without holding either whole.
bool file_matches(const std::string &path, size_t size, uint64_t seed)
{
  // A missing file counts as a mismatch.
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  byte_stream bytes(seed);
  std::vector<char> expected(1 << 20), got(1 << 20);
  bool same = true;
  size_t pos = 0;
  // The file is read in 1 MiB steps against a stream regenerated from the same seed; the loop
  // stops at the first short read or differing chunk.
  for (; same && pos < size; pos += expected.size())
  {
    size_t n = std::min(expected.size(), size - pos);
    bytes.fill(expected.data(), n, pos);
    same = fread(got.data(), 1, n, f) == n && !memcmp(got.data(), expected.data(), n);
  }
  // The file must also end here: a file even one byte longer than size fails.
  same = same && fgetc(f) == EOF;
  fclose(f);
  return same;
}

TEST(IppTransfer, ReceivedFileIsByteForByteTheDocument)
{
  // 200 MB go to the build tree's disk, not to a /tmp that may be a small memory file system
  // shared with every other test.
  test_host host("application/pdf", {}, VELMORA_BINARY_DIR);
  ASSERT_NE(host.srv, nullptr);
  host.add_printer("Office", "ipp/print/office");
  // The sizes straddle 4096 and the 1 MiB chunk used by stream_print, and end with 200 MB. Each
  // document uses seed 1000 + n, so a file cannot match by holding an earlier document.
  const size_t sizes[] = {5, 4095, 4096, 4097, 65537, (1u << 20) + 3, 200u << 20};
  int n = 0;
  for (size_t size : sizes)
  {
    std::string name = "doc" + std::to_string(n);
    ASSERT_EQ(stream_print(host, "ipp/print/office", name.c_str(), size, 1000 + n), IPP_STATUS_OK)
        << size;
    // The did events accumulate over the loop, so after the n-th document there are n + 1 of them
    // and did[n] is this one.
    auto did = host.events("did");
    ASSERT_EQ(did.size(), (size_t)n + 1);
    EXPECT_TRUE(file_matches(did[n].filename, size, 1000 + n)) << size;
    // Deleting each file after checking keeps the disk holding at most one document.
    unlink(did[n].filename.c_str());
    n++;
  }
}

TEST(IppTransfer, ClientDisconnectingMidDocumentAbortsTheJob)
{
  test_host host;
  ASSERT_NE(host.srv, nullptr);
  host.add_printer("Office", "ipp/print/office");
  std::string uri = host.printer_uri("ipp/print/office");

  // The request announces 1 MB of document and sends 100 kB.
  ipp_t *req = print_request(uri, "partial");
  // The request is encoded by hand rather than sent through CUPS, so it gets its request id here.
  ippSetRequestId(req, 1);
  std::string encoded;
  {
    // ippWriteFile writes to a descriptor, so the encoding goes through a temporary file and is
    // read back as bytes.
    char path[] = "/tmp/velmora-ipp-XXXXXX";
    int fd = mkstemp(path);
    ippWriteFile(fd, req);
    close(fd);
    encoded = read_file(path);
    unlink(path);
  }
  ippDelete(req);
  // Content-Length promises 1 MiB of document, but only 100005 bytes ("%PDF-" plus 100000) follow,
  // so the server is left waiting mid-document.
  std::string head = "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/ipp\r\nContent-Length: " +
                     std::to_string(encoded.size() + (1 << 20)) + "\r\n\r\n";
  std::string part = head + encoded + "%PDF-" + std::string(100000, 'x');
  int fd = velmora::test::connectLoopback((unsigned)host.port);
  ASSERT_GE(fd, 0);
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill the
  // test process.
  ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), (ssize_t)part.size());
  // Waiting for the announcement makes the close fall in the middle of a document the server has
  // already taken, not before it.
  ASSERT_TRUE(host.wait_events("will", 1));
  close(fd);

  http_t *http = host.connect();
  int state = 0;
  // Polls job 1 up to 500 times at 10 ms intervals, about five seconds, until it reports aborted.
  for (int i = 0; i < 500 && state != IPP_JSTATE_ABORTED; i++)
  {
    ipp_t *get = new_request(IPP_OP_GET_JOB_ATTRIBUTES, uri);
    ippAddInteger(get, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 1);
    ipp_t *resp = cupsDoRequest(http, get, "/ipp/print/office");
    state = int_attr(resp, "job-state");
    ippDelete(resp);
    if (state != IPP_JSTATE_ABORTED)
      usleep(10000);
  }
  EXPECT_EQ(state, IPP_JSTATE_ABORTED);
  // The aborted job leaves no partial file in the spool and no receive event.
  EXPECT_TRUE(list_dir(host.spool).empty());
  EXPECT_TRUE(host.events("did").empty());
  httpClose(http);

  // The printer takes the next job.
  EXPECT_EQ(stream_print(host, "ipp/print/office", "next", 1000, 7), IPP_STATUS_OK);
  // Only the new job's file is there, named from its job name "next" plus the PDF extension.
  EXPECT_EQ(list_dir(host.spool), std::vector<std::string>{"next.pdf"});
}

TEST(IppTransfer, TwoPrintersReceiveAtOnceAndABusyPrinterRefuses)
{
  test_host host;
  ASSERT_NE(host.srv, nullptr);
  host.add_printer("A", "ipp/print/a");
  host.add_printer("B", "ipp/print/b");

  // A long upload holds printer A.
  http_t *upload = host.connect();
  ipp_t *req = print_request(host.printer_uri("ipp/print/a"), "slow");
  const std::string first = "%PDF-1.4 first part ";
  const std::string rest = "and the rest\n";
  // Announces the full length but sends only the first part, so printer A stays mid-upload.
  ASSERT_EQ(
      cupsSendRequest(upload, req, "/ipp/print/a", ippLength(req) + first.size() + rest.size()),
      HTTP_STATUS_CONTINUE);
  cupsWriteRequestData(upload, first.data(), first.size());
  // Flushing pushes the first part out so the server announces the job before the other requests
  // are made.
  httpFlushWrite(upload);
  ASSERT_TRUE(host.wait_events("will", 1));

  // A refuses a second job; B takes one.
  http_t *http = host.connect();
  std::string doc = "%PDF-1.4 other";
  ipp_t *resp =
      post(http, print_request(host.printer_uri("ipp/print/a"), "second"), "/ipp/print/a", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_BUSY);
  EXPECT_EQ(status_message(resp), "Currently printing another job.");
  ippDelete(resp);
  resp = post(http, print_request(host.printer_uri("ipp/print/b"), "on-b"), "/ipp/print/b", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  httpClose(http);

  // Sending the remainder completes A's first job, which then answers OK.
  cupsWriteRequestData(upload, rest.data(), rest.size());
  resp = cupsGetResponse(upload, "/ipp/print/a");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  ippDelete(req);
  httpClose(upload);

  // Both printers upload 20 MB at the same time.
  ipp_status_t a = IPP_STATUS_ERROR_INTERNAL, b = IPP_STATUS_ERROR_INTERNAL;
  // Each thread writes only its own result variable, and both are read only after join.
  std::thread ta([&] { a = stream_print(host, "ipp/print/a", "big-a", 20u << 20, 11); });
  std::thread tb([&] { b = stream_print(host, "ipp/print/b", "big-b", 20u << 20, 12); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, IPP_STATUS_OK);
  EXPECT_EQ(b, IPP_STATUS_OK);
  EXPECT_TRUE(file_matches(host.spool + "/big-a.pdf", 20u << 20, 11));
  EXPECT_TRUE(file_matches(host.spool + "/big-b.pdf", 20u << 20, 12));
  std::vector<std::string> printers;
  for (const job_event &e : host.events("did"))
    printers.push_back(e.printer_name);
  // Four receives: slow and big-a on A, on-b and big-b on B; the refused second job adds none.
  EXPECT_EQ(printers.size(), 4u);
}

} // namespace

namespace {

// Printers that receive same-named documents at the same moment each get a file of their
// own: no document is written into another's file.
TEST(IppTransfer, SameNamedJobsOnManyPrintersGetFilesOfTheirOwn)
{
  test_host host;
  ASSERT_NE(host.srv, nullptr);
  // Keeping content puts each received file's bytes into its event, which the checks below read.
  host.keep_content = true;
  constexpr int PRINTERS = 8, ROUNDS = 12;
  for (int i = 0; i < PRINTERS; i++)
    host.add_printer("P" + std::to_string(i), "ipp/print/p" + std::to_string(i));
  // One connection per printer, so no two threads share an http_t.
  std::vector<http_t *> connections;
  for (int i = 0; i < PRINTERS; i++)
    connections.push_back(host.connect());

  for (int round = 0; round < ROUNDS; round++)
  {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < PRINTERS; i++)
      threads.emplace_back([&, i] {
        std::string rp = "ipp/print/p" + std::to_string(i);
        std::string doc =
            "%PDF-1.4 printer " + std::to_string(i) + " round " + std::to_string(round) + "\n";
        // The counter is a barrier: each thread spins until all eight have arrived, so the eight
        // posts start as close together as possible.
        ready++;
        while (ready < PRINTERS)
          std::this_thread::yield();
        ipp_t *resp =
            post(connections[i], print_request(host.printer_uri(rp), "same"), "/" + rp, &doc);
        EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
        ippDelete(resp);
      });
    for (std::thread &t : threads)
      t.join();
  }
  for (http_t *http : connections)
    httpClose(http);

  std::vector<job_event> did = host.events("did");
  ASSERT_EQ(did.size(), (size_t)(PRINTERS * ROUNDS));
  std::set<std::string> files;
  for (const job_event &e : did)
  {
    files.insert(e.filename);
    // Each document arrived whole in its own file.
    EXPECT_EQ(e.content.rfind("%PDF-1.4 printer " + e.printer_name.substr(1) + " round ", 0), 0u)
        << e.filename << ": " << e.content;
    // Exactly one newline means no other document was appended to or mixed into this file.
    EXPECT_EQ(std::count(e.content.begin(), e.content.end(), '\n'), 1) << e.filename;
  }
  // With 96 receives, 96 distinct file names means no two jobs shared a file.
  EXPECT_EQ(files.size(), did.size());
}

} // namespace

namespace {

// The Print-Job message (HTTP head and IPP request) of a job that announces body_size bytes
// of PDF.
std::string raw_print_head(const std::string &uri, size_t body_size)
{
  ipp_t *req = print_request(uri, "announced");
  ippSetRequestId(req, 1);
  char path[] = "/tmp/velmora-ipp-XXXXXX";
  int fd = mkstemp(path);
  ippWriteFile(fd, req);
  close(fd);
  std::string encoded = read_file(path);
  unlink(path);
  ippDelete(req);
  // Content-Length counts body_size document bytes beyond the encoded request, so a caller that
  // sends fewer leaves the server waiting for the rest.
  return "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
         "Content-Length: " +
         std::to_string(encoded.size() + body_size) + "\r\n\r\n" + encoded;
}

// Every document the host was told is coming (will_receive_job) ends in a receive or an abort,
// whatever stops its upload: the receiving indicator and the tray blink end with it.
TEST(IppTransfer, EveryAnnouncedDocumentEndsInAReceiveOrAnAbort)
{
  // tune adjusts the server before it starts, and upload drives one way of ending an announced
  // document early.
  struct Case
  {
    const char *what;
    std::function<void(server *)> tune;
    std::function<void(test_host &)> upload;
  };
  // 5005 bytes, above the 1000-byte limit of the second case and far short of the 1 MiB announced
  // in the raw cases.
  const std::string doc = "%PDF-" + std::string(5000, 'x');
  const Case cases[] = {
      {"the client goes away",
       {},
       [&](test_host &host) {
         int fd = velmora::test::connectLoopback((unsigned)host.port);
         std::string part = raw_print_head(host.printer_uri("ipp/print/office"), 1 << 20) + doc;
         send(fd, part.data(), part.size(), MSG_NOSIGNAL);
         host.wait_events("will", 1);
         close(fd);
       }},
      {"the document is over the size limit",
       [](server *srv) { srv->limits.document_max_bytes = 1000; },
       [&](test_host &host) {
         http_t *http = host.connect();
         ippDelete(post(http, print_request(host.printer_uri("ipp/print/office"), "big"),
                        "/ipp/print/office", &doc));
         httpClose(http);
       }},
      {"the upload stalls",
       [](server *srv) {
         srv->limits.progress_window_ms = 300;
         srv->limits.progress_min_bytes = 1 << 20;
         srv->limits.message_timeout_ms = 600;
       },
       [&](test_host &host) {
         // The socket stays open until the host reports an abort, so only the server's own limits
         // can end this upload.
         int fd = velmora::test::connectLoopback((unsigned)host.port);
         std::string part = raw_print_head(host.printer_uri("ipp/print/office"), 1 << 20) + doc;
         send(fd, part.data(), part.size(), MSG_NOSIGNAL);
         host.wait_events("abort", 1, 20000);
         close(fd);
       }},
      {"the document's URI can't be fetched",
       {},
       [&](test_host &host) {
         int closed = free_port();
         ipp_t *req = new_request(IPP_OP_PRINT_URI, host.printer_uri("ipp/print/office"));
         ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                      "application/pdf");
         std::string uri = "http://127.0.0.1:" + std::to_string(closed) + "/doc.pdf";
         ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", nullptr, uri.c_str());
         http_t *http = host.connect();
         ipp_t *resp = post(http, req, "/ipp/print/office");
         EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_ACCESS);
         ippDelete(resp);
         httpClose(http);
       }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A fresh host per case, so every event count starts at zero.
    test_host host("application/pdf", c.tune);
    ASSERT_NE(host.srv, nullptr);
    host.add_printer("Office", "ipp/print/office");
    c.upload(host);
    ASSERT_TRUE(host.wait_events("will", 1));
    EXPECT_TRUE(host.wait_events("abort", 1, 20000));
    EXPECT_TRUE(host.events("did").empty());
    // The printer takes the next job, announced and received.
    EXPECT_EQ(stream_print(host, "ipp/print/office", "next", 1000, 7), IPP_STATUS_OK);
    // After the follow-up job every announcement is matched by exactly one outcome: here two will
    // events, one did and one abort.
    EXPECT_EQ(host.events("will").size(), host.events("did").size() + host.events("abort").size());
  }
}

// The job name as a file name: its extension is not added twice, control characters are
// replaced and a name that is not UTF-8 is mended; such a job still prints. Clients see the
// job-name as sent, mended the same way when it is not UTF-8.
TEST(IppTransfer, JobNamesBecomeSoundFileNames)
{
  struct Case
  {
    const char *name;
    const char *format;
    const char *file;  // in the spool folder
    const char *shown; // job-name in the job's attributes; none: as sent
  } cases[] = {
      {"report.pdf", "application/pdf", "report.pdf", nullptr},
      {"Report.PDF", "application/pdf", "Report.pdf", nullptr},
      {"photo.JPEG", "image/jpeg", "photo.jpg", nullptr},
      {".pdf", "application/pdf", ".pdf.pdf", nullptr},
      {"scan.pdf", "image/jpeg", "scan.pdf.jpg", nullptr},
      {"bell\x07 and\x1b[31m red\x7f", "application/pdf", "bell_ and_[31m red_.pdf", nullptr},
      {"c1 \xC2\x9B"
       "2J",
       "application/pdf", "c1 _2J.pdf", nullptr},
      {"Latin-1 M\xE4rz", "application/pdf", "Latin-1 M\xEF\xBF\xBDrz.pdf",
       "Latin-1 M\xEF\xBF\xBDrz"},
      {"cut \xE2\x82", "application/pdf", "cut \xEF\xBF\xBD.pdf", "cut \xEF\xBF\xBD"},
  };
  test_host host;
  ASSERT_NE(host.srv, nullptr);
  host.add_printer("Office", "ipp/print/office");
  http_t *http = host.connect();
  size_t n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each document matches its declared format.
    std::string doc = !strcmp(c.format, "image/jpeg") ? std::string("\xFF\xD8\xFF\xE0 jpeg", 9)
                                                      : std::string("%PDF-1.4 named\n");
    ipp_t *req = new_request(IPP_OP_PRINT_JOB, host.printer_uri("ipp/print/office"));
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, c.name);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    ipp_t *resp = post(http, req, "/ipp/print/office", &doc);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    int job_id = int_attr(resp, "job-id");
    ippDelete(resp);
    // n counts the jobs sent so far, so this waits for this job's receive.
    ASSERT_TRUE(host.wait_events("did", ++n));
    std::string file = host.events("did").back().filename;
    EXPECT_EQ(file, host.spool + "/" + c.file);
    unlink(file.c_str());
    ipp_t *get = new_request(IPP_OP_GET_JOB_ATTRIBUTES, host.printer_uri("ipp/print/office"));
    ippAddInteger(get, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    ipp_t *attrs = post(http, get, "/ipp/print/office");
    // A null shown means the job-name must come back exactly as sent.
    EXPECT_EQ(str_attr(attrs, "job-name"), c.shown ? c.shown : c.name);
    ippDelete(attrs);
  }
  // Send-Document names its file the same way.
  ipp_t *create = new_request(IPP_OP_CREATE_JOB, host.printer_uri("ipp/print/office"));
  // The trailing carriage return becomes "_", so the name no longer ends in ".PDF" and ".pdf" is
  // added, giving "memo.PDF_.pdf".
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "memo.PDF\r");
  ipp_t *resp = post(http, create, "/ipp/print/office");
  ipp_attribute_t *id = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER);
  ASSERT_NE(id, nullptr);
  ipp_t *send = new_request(IPP_OP_SEND_DOCUMENT, host.printer_uri("ipp/print/office"));
  ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", ippGetInteger(id, 0));
  ippDelete(resp);
  ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
  // The file is named from the job's job-name; this document-name does not appear in it.
  ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, "ignored");
  ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  std::string doc = "%PDF-1.4 sent\n";
  ippDelete(post(http, send, "/ipp/print/office", &doc));
  ASSERT_TRUE(host.wait_events("did", ++n));
  EXPECT_EQ(host.events("did").back().filename, host.spool + "/memo.PDF_.pdf");
  httpClose(http);
}

} // namespace
