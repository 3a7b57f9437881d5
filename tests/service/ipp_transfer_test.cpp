// Documents on the wire: exact bytes from a few bytes to 200 MB, clients that disconnect in
// the middle of a document, and printers that receive at the same time.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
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
  explicit byte_stream(uint64_t seed) : state(seed | 1) {}
  void fill(char *out, size_t size, size_t offset)
  {
    for (size_t i = 0; i < size; i++)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      size_t at = offset + i;
      out[i] = at < 5 ? "%PDF-"[at] : (char)(state >> 24);
    }
  }

private:
  uint64_t state;
};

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
  http_status_t status = cupsSendRequest(http, req, resource.c_str(), ippLength(req) + size);
  byte_stream bytes(seed);
  std::vector<char> chunk(1 << 20);
  for (size_t pos = 0; status == HTTP_STATUS_CONTINUE && pos < size; pos += chunk.size())
  {
    size_t n = std::min(chunk.size(), size - pos);
    bytes.fill(chunk.data(), n, pos);
    status = cupsWriteRequestData(http, chunk.data(), n);
  }
  ipp_t *resp = cupsGetResponse(http, resource.c_str());
  ipp_status_t result = resp ? ippGetStatusCode(resp) : IPP_STATUS_ERROR_INTERNAL;
  ippDelete(resp);
  ippDelete(req);
  httpClose(http);
  return result;
}

// Compares a file with size bytes of seed's stream without holding either whole.
bool file_matches(const std::string &path, size_t size, uint64_t seed)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  byte_stream bytes(seed);
  std::vector<char> expected(1 << 20), got(1 << 20);
  bool same = true;
  size_t pos = 0;
  for (; same && pos < size; pos += expected.size())
  {
    size_t n = std::min(expected.size(), size - pos);
    bytes.fill(expected.data(), n, pos);
    same = fread(got.data(), 1, n, f) == n && !memcmp(got.data(), expected.data(), n);
  }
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
  const size_t sizes[] = {5, 4095, 4096, 4097, 65537, (1u << 20) + 3, 200u << 20};
  int n = 0;
  for (size_t size : sizes)
  {
    std::string name = "doc" + std::to_string(n);
    ASSERT_EQ(stream_print(host, "ipp/print/office", name.c_str(), size, 1000 + n),
              IPP_STATUS_OK)
        << size;
    auto did = host.events("did");
    ASSERT_EQ(did.size(), (size_t)n + 1);
    EXPECT_TRUE(file_matches(did[n].filename, size, 1000 + n)) << size;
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
  ippSetRequestId(req, 1);
  std::string encoded;
  {
    char path[] = "/tmp/velmora-ipp-XXXXXX";
    int fd = mkstemp(path);
    ippWriteFile(fd, req);
    close(fd);
    encoded = read_file(path);
    unlink(path);
  }
  ippDelete(req);
  std::string head = "POST /ipp/print/office HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/ipp\r\nContent-Length: " +
                     std::to_string(encoded.size() + (1 << 20)) + "\r\n\r\n";
  std::string part = head + encoded + "%PDF-" + std::string(100000, 'x');
  int fd = velmora::test::connectLoopback((unsigned)host.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), (ssize_t)part.size());
  ASSERT_TRUE(host.wait_events("will", 1));
  close(fd);

  http_t *http = host.connect();
  int state = 0;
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
  EXPECT_TRUE(list_dir(host.spool).empty());
  EXPECT_TRUE(host.events("did").empty());
  httpClose(http);

  // The printer takes the next job.
  EXPECT_EQ(stream_print(host, "ipp/print/office", "next", 1000, 7), IPP_STATUS_OK);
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
  ASSERT_EQ(cupsSendRequest(upload, req, "/ipp/print/a",
                            ippLength(req) + first.size() + rest.size()),
            HTTP_STATUS_CONTINUE);
  cupsWriteRequestData(upload, first.data(), first.size());
  httpFlushWrite(upload);
  ASSERT_TRUE(host.wait_events("will", 1));

  // A refuses a second job; B takes one.
  http_t *http = host.connect();
  std::string doc = "%PDF-1.4 other";
  ipp_t *resp = post(http, print_request(host.printer_uri("ipp/print/a"), "second"),
                     "/ipp/print/a", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_BUSY);
  EXPECT_EQ(status_message(resp), "Currently printing another job.");
  ippDelete(resp);
  resp = post(http, print_request(host.printer_uri("ipp/print/b"), "on-b"), "/ipp/print/b", &doc);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  httpClose(http);

  cupsWriteRequestData(upload, rest.data(), rest.size());
  resp = cupsGetResponse(upload, "/ipp/print/a");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  ippDelete(req);
  httpClose(upload);

  // Both printers upload 20 MB at the same time.
  ipp_status_t a = IPP_STATUS_ERROR_INTERNAL, b = IPP_STATUS_ERROR_INTERNAL;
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
  host.keep_content = true;
  constexpr int PRINTERS = 8, ROUNDS = 12;
  for (int i = 0; i < PRINTERS; i++)
    host.add_printer("P" + std::to_string(i), "ipp/print/p" + std::to_string(i));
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
        std::string doc = "%PDF-1.4 printer " + std::to_string(i) + " round " +
                          std::to_string(round) + "\n";
        ready++;
        while (ready < PRINTERS)
          std::this_thread::yield();
        ipp_t *resp = post(connections[i], print_request(host.printer_uri(rp), "same"),
                           "/" + rp, &doc);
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
    EXPECT_EQ(std::count(e.content.begin(), e.content.end(), '\n'), 1) << e.filename;
  }
  EXPECT_EQ(files.size(), did.size());
}

} // namespace
