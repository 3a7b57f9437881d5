// IPP operations over real loopback connections with libcups as the client.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "conversion/urf_decoder.h"
#include "service/ipp/ipp_jobs.h"
#include "service/ipp/ipp_operations.h"
#include "service/ipp/uri_fetch.h"
#include "text/utf8_text.h"
#include "diagnostics/log.h"
#include "tests/service/ipp_client.h"
#include "tests/support/documents.h"
#include "tests/service/dnssd_test_support.h"
#include "tests/service/test_host.h"
#include "tests/support/loopback.h"

namespace {

// Starts with %PDF, which is enough to pass the service's PDF check;
// InvalidDocumentsAreAbortedAndRemoved shows that "hello" fails it.
const std::string PDF = "%PDF-1.4\n% test document\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
// Resource of the fixture's printer, without a leading slash. Requests post to "/" + RP.
const std::string RP = "ipp/print/office";

// Each test gets its own test_host, one printer named Office at RP, and a libcups connection to
// it.
class IppOperations : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_NE(host.srv, nullptr);
    host.keep_content = true;
    // Kept for tests that take the printer's lock directly or compare the identify callback's
    // argument.
    printer = host.add_printer("Office", RP);
    uri = host.printer_uri(RP);
    http = host.connect();
    ASSERT_NE(http, nullptr);
  }
  void TearDown() override { httpClose(http); }

  // Every fixture request names the Office printer and new_request's default user "tester".
  ipp_t *request(ipp_op_t op) { return new_request(op, uri); }

  // Print-Job with a name and format (either may be none); the response.
  ipp_t *print(const std::string &data, const char *format = "application/pdf",
               const char *name = nullptr)
  {
    ipp_t *req = request(IPP_OP_PRINT_JOB);
    if (name)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name);
    if (format)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    return post(http, req, "/" + RP, &data);
  }

  // Print-URI of doc_uri as a PDF named "fetched"; the response.
  ipp_t *fetch_document(const std::string &doc_uri)
  {
    ipp_t *req = request(IPP_OP_PRINT_URI);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "fetched");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", nullptr, doc_uri.c_str());
    return post(http, req, "/" + RP);
  }

  // Create-Job without a document. Returns the job id, or -1 when the answer carries none.
  int create()
  {
    ipp_t *resp = post(http, request(IPP_OP_CREATE_JOB), "/" + RP);
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    int id = int_attr(resp, "job-id");
    ippDelete(resp);
    return id;
  }

  ipp_t *job_request(ipp_op_t op, int id)
  {
    ipp_t *req = request(op);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    return req;
  }

  // last defaults to true, which closes the job's documents; false leaves the job waiting for
  // more.
  ipp_t *send_document(int id, const std::string &data, const char *format, bool last = true)
  {
    ipp_t *req = job_request(IPP_OP_SEND_DOCUMENT, id);
    if (format)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", last);
    return post(http, req, "/" + RP, &data);
  }

  // -1 when the answer carries no job-state, for example for an unknown job.
  int job_state(int id)
  {
    ipp_t *resp = post(http, job_request(IPP_OP_GET_JOB_ATTRIBUTES, id), "/" + RP);
    int state = int_attr(resp, "job-state");
    ippDelete(resp);
    return state;
  }

  // Waits until the job reaches state (bounded).
  bool wait_state(int id, int state)
  {
    // Polls up to 500 times with 10 ms pauses, for jobs that finish on another thread after the
    // answer has come.
    for (int i = 0; i < 500; i++)
    {
      if (job_state(id) == state)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Consumes resp. ASSERT_NE returns from this helper only, so the calling test goes on after a
  // null answer.
  void expect_answer(ipp_t *resp, ipp_status_t status, const std::string &message)
  {
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(ippGetStatusCode(resp), status) << ippErrorString(ippGetStatusCode(resp));
    EXPECT_EQ(status_message(resp), message);
    ippDelete(resp);
  }

  // Every format the service can type, so that typing and checking can be seen on their own;
  // printers that list fewer: PrinterRefusesFormatsItDoesNotList.
  test_host host{"application/pdf,application/postscript,image/bmp,image/heic,image/jpeg,"
                 "image/png,image/urf,image/pwg-raster,application/octet-stream"};
  dnsservice *printer = nullptr;
  std::string uri;
  http_t *http = nullptr;
};

TEST_F(IppOperations, PrintJobStoresTheDocumentNamedAfterTheJob)
{
  // The ':' is removed and the '/' becomes '_' (see SpoolPathsAndNames), so the file below is
  // xy_z.pdf.
  ipp_t *resp = print(PDF, "application/pdf", "x:y/z");
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(status_message(resp), "Return Successful OK");
  EXPECT_EQ(int_attr(resp, "job-id"), 1);
  // Print-Job answers after the hand-over, so the response already shows the job completed.
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_COMPLETED);
  EXPECT_EQ(str_attr(resp, "job-state-reasons"), "job-completed-successfully");
  EXPECT_EQ(str_attr(resp, "job-uri"), uri + "/jobs/1");
  // Only the four job attributes of an answer with the job.
  int job_attrs = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    job_attrs += ippGetGroupTag(a) == IPP_TAG_JOB;
  EXPECT_EQ(job_attrs, 4);
  ippDelete(resp);

  auto will = host.events("will");
  auto did = host.events("did");
  ASSERT_EQ(will.size(), 1u);
  ASSERT_EQ(did.size(), 1u);
  // The host gets the full path in the spool folder.
  EXPECT_EQ(did[0].filename, host.spool + "/xy_z.pdf");
  EXPECT_EQ(did[0].format, "application/pdf");
  EXPECT_EQ(did[0].printer_name, "Office");
  EXPECT_EQ(did[0].content, PDF);
}

TEST_F(IppOperations, UnnamedJobsAndNameCollisionsGetNumberedFiles)
{
  for (int i = 0; i < 2; i++)
    ippDelete(print(PDF));
  // report.pdf is already taken, so the first "report" job gets "report 2.pdf". The next gets
  // "report 3.pdf", since "report 2.pdf" is then taken too.
  std::ofstream(host.spool + "/report.pdf") << "taken";
  for (int i = 0; i < 2; i++)
    ippDelete(print(PDF, "application/pdf", "report"));
  std::vector<std::string> files;
  // Strips the spool folder and its '/' to compare bare file names.
  for (const job_event &e : host.events("did"))
    files.push_back(e.filename.substr(host.spool.size() + 1));
  // An unnamed job is named after its own job-id.
  EXPECT_EQ(files, (std::vector<std::string>{"Job No.1.pdf", "Job No.2.pdf", "report 2.pdf",
                                             "report 3.pdf"}));
}

TEST_F(IppOperations, PrintJobAutoTypesOctetStreams)
{
  // Each body starts with its format's signature. Sent as application/octet-stream, the service
  // must pick the format and the extension from the content alone.
  struct
  {
    std::string body;
    const char *format;
    const char *extension;
  } cases[] = {
      {"%PDF-1.7 body", "application/pdf", "pdf"},
      {"%!PS-Adobe-3.0", "application/postscript", "ps"},
      {"BM\x36\x00\x00\x00 bitmap", "image/bmp", "bmp"},
      {"\xFF\xD8\xFF\xE0 jpeg data", "image/jpeg", "jpg"},
      {std::string("\x00\x00\x00\x12"
                   "ftypisom\x00\x00\x00\x00 heic",
                   21),
       "image/heic", "heic"},
      // The brands of real HEIF photos (an iPhone writes "heic" with "mif1" compatible).
      {std::string("\x00\x00\x00\x18"
                   "ftypheic\x00\x00\x00\x00"
                   "mif1heic",
                   24),
       "image/heic", "heic"},
      {std::string("\x00\x00\x00\x18"
                   "ftypheix\x00\x00\x00\x00"
                   "mif1heix",
                   24),
       "image/heic", "heic"},
      {std::string("\x00\x00\x00\x1c"
                   "ftypmif1\x00\x00\x00\x00"
                   "mif1heic",
                   24),
       "image/heic", "heic"},
      {std::string("\x00\x00\x00\x1c"
                   "ftypmsf1\x00\x00\x00\x00"
                   "msf1hevc",
                   24),
       "image/heic", "heic"},
      {"\x89PNG\r\n\x1a\n png", "image/png", "png"},
  };
  int n = 0;
  for (const auto &c : cases)
  {
    // Job names t0, t1, and so on keep the file names apart, so each file name can be predicted.
    ipp_t *resp = print(c.body, "application/octet-stream", ("t" + std::to_string(n)).c_str());
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << c.format;
    ippDelete(resp);
    auto did = host.events("did");
    // Events accumulate across cases. Each case adds exactly one, so this case's event is at index
    // n.
    ASSERT_EQ(did.size(), (size_t)n + 1);
    EXPECT_EQ(did[n].format, c.format);
    EXPECT_EQ(did[n].filename, host.spool + "/t" + std::to_string(n) + "." + c.extension);
    // Typing changes only the format and the extension, never the stored bytes.
    EXPECT_EQ(did[n].content, c.body);
    n++;
  }
}

TEST_F(IppOperations, InvalidDocumentsAreAbortedAndRemoved)
{
  // No auto-typing here: each body is checked against the stated format. valid says whether that
  // check should accept it.
  struct
  {
    std::string body;
    const char *format;
    bool valid;
  } cases[] = {
      {"hello", "application/pdf", false},
      {"\n%PDF-1.4", "application/pdf", true},
      {"not a png", "image/png", false},
      {std::string("\x00\x00\x00\xE0 x", 6), "image/jpeg", false},
      {"\x01\x02\x03\x41 whatever", "image/jpeg", false},
      // A JPEG begins with its SOI marker and the next marker (fill bytes may come first).
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "image/jpeg", true},
      {"\xFF\xD8\xFF\xE1\x12\x34"
       "Exif",
       "image/jpeg", true},
      {std::string("\xFF\xD8\xFF\xDB\x00\x43 tables first", 19), "image/jpeg", true},
      {"\xFF\xD8\xFF\xFF\xFF\xC0 fill bytes", "image/jpeg", true},
      {"#!/bin/sh\nrm -rf \"$HOME\"\n", "image/jpeg", false},
      {"<!DOCTYPE html><html><script>", "image/jpeg", false},
      {"\xFF\xD8 and no marker", "image/jpeg", false},
      {std::string("\xFF\xD8\xFF\x00 stuffed", 12), "image/jpeg", false},
      {"\xFF\xD8\xFF\xD9 image ends at once", "image/jpeg", false},
      {"\xFF\xD8\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "image/jpeg", false},
      {"UNIRAS", "image/urf", false},
      {"anything", "image/pwg-raster", false},
      {std::string("\x00\x00\x00\x18"
                   "ftypheic\x00\x00\x00\x00"
                   "mif1heic",
                   24),
       "image/heic", true},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00"
                   "isommp42",
                   24),
       "image/heic", false},
  };
  for (const auto &c : cases)
  {
    ipp_t *resp = print(c.body, c.format, "doc");
    // Valid bodies only need an OK answer. Invalid ones are checked for the error, its message,
    // the aborted job and the removed file.
    if (c.valid)
      EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << c.format;
    else
    {
      EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR) << c.format;
      EXPECT_EQ(status_message(resp), "The document format is invalid.");
      EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
      // The host is told; the file is already gone.
      auto did = host.events("did");
      ASSERT_FALSE(did.empty());
      EXPECT_FALSE(did.back().file_exists);
      // The aborted job stays in the job list instead of disappearing.
      EXPECT_EQ(job_state(int_attr(resp, "job-id")), IPP_JSTATE_ABORTED);
    }
    ippDelete(resp);
  }
}

TEST_F(IppOperations, PrintJobWithoutDocumentCreatesNoJob)
{
  // No body follows the Print-Job request. It is refused, and no job may be created.
  expect_answer(post(http, request(IPP_OP_PRINT_JOB), "/" + RP), IPP_STATUS_ERROR_BAD_REQUEST,
                "No file in request.");
  // which-jobs "all" lists jobs in every state, so a job left behind by the refused request would
  // show up.
  ipp_t *req = request(IPP_OP_GET_JOBS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ipp_t *resp = post(http, req, "/" + RP);
  EXPECT_EQ(ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER), nullptr);
  ippDelete(resp);
}

TEST_F(IppOperations, BusyPrinterRefusesSecondJob)
{
  // A held Create-Job job occupies the printer, which takes one job at a time.
  int id = create();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(job_state(id), IPP_JSTATE_HELD);
  expect_answer(post(http, request(IPP_OP_CREATE_JOB), "/" + RP), IPP_STATUS_ERROR_BUSY,
                "Currently printing another job.");
  expect_answer(print(PDF), IPP_STATUS_ERROR_BUSY, "Currently printing another job.");

  // A job that makes no progress gives the printer back after the time-out.
  service_rwlock_write(&printer->rwlock);
  // The _locked function expects the caller to hold the printer's write lock. Five seconds short
  // of the stall time-out nothing expires (0); one second past it the job does (1).
  EXPECT_EQ(expire_stalled_job_locked(printer, time(nullptr) + JOB_STALL_TIMEOUT_S - 5), 0);
  EXPECT_EQ(expire_stalled_job_locked(printer, time(nullptr) + JOB_STALL_TIMEOUT_S + 1), 1);
  service_rwlock_unlock(&printer->rwlock);
  // Expiry aborts the job, and the next Create-Job gets id 2, which shows the printer is free
  // again.
  EXPECT_EQ(job_state(id), IPP_JSTATE_ABORTED);
  EXPECT_EQ(create(), 2);
}

TEST_F(IppOperations, CreateJobThenSendDocument)
{
  ipp_t *data_req = request(IPP_OP_CREATE_JOB);
  std::string data = "x";
  expect_answer(post(http, data_req, "/" + RP, &data), IPP_STATUS_ERROR_BAD_REQUEST,
                "Unexpected document data following request.");

  ipp_t *req = request(IPP_OP_CREATE_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "letter");
  ipp_t *resp = post(http, req, "/" + RP);
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  // Until a document arrives, the job is held with the reason job-incoming.
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_HELD);
  EXPECT_EQ(str_attr(resp, "job-state-reasons"), "job-incoming");
  int id = int_attr(resp, "job-id");
  ippDelete(resp);

  // The answer can come before the hand-over, so the test waits for the did event and the
  // completed state.
  resp = send_document(id, PDF, "application/pdf");
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(status_message(resp), "Send-Document Successful OK");
  ippDelete(resp);
  ASSERT_TRUE(host.wait_events("did", 1));
  EXPECT_TRUE(wait_state(id, IPP_JSTATE_COMPLETED));
  auto did = host.events("did");
  EXPECT_EQ(did[0].filename, host.spool + "/letter.pdf");
  EXPECT_EQ(did[0].content, PDF);
  EXPECT_TRUE(host.events("abort").empty());

  // Send-Document types only PDF, PostScript, JPEG, PNG and URF: a bitmap stays untyped, and
  // a document of no known type is refused, its job aborted, the printer free.
  id = create();
  resp = send_document(id, "BM\x36\x00 bitmap", "application/octet-stream");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(status_message(resp), "Unsupported document-format \"application/octet-stream\".");
  ippDelete(resp);
  EXPECT_EQ(job_state(id), IPP_JSTATE_ABORTED);
  // Still one did event and only letter.pdf in the spool: the refused document was neither handed
  // over nor kept.
  EXPECT_EQ(host.events("did").size(), 1u);
  EXPECT_EQ(list_dir(host.spool), (std::vector<std::string>{"letter.pdf"}));
  // A new job gets a higher id, so the aborted job no longer holds the printer.
  EXPECT_GT(create(), id);
}

// A document whose format the printer does not list is refused before anything is stored or
// handed over (it could reach the desktop's viewer by "open on PC"), by every operation that
// carries a document, and the printer stays free.
TEST(IppFormats, PrinterRefusesFormatsItDoesNotList)
{
  // A host of its own, whose printers list only PDF, JPEG and octet-stream, unlike the fixture's
  // full list.
  test_host host("application/pdf,image/jpeg,application/octet-stream");
  host.add_printer("Office", RP);
  std::string uri = host.printer_uri(RP);
  http_t *http = host.connect();
  ASSERT_NE(http, nullptr);
  // For octet-stream, the refusal names the detected format when detection succeeds (the
  // PostScript body) and the stated one when it does not.
  struct
  {
    const char *format; // stated document-format
    std::string body;
    const char *refused; // the format named in the answer
  } cases[] = {
      {"text/html", "<html><body>hi</body></html>", "text/html"},
      {"application/postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"application/x-sh", "#!/bin/sh\nrm -rf ~\n", "application/x-sh"},
      {"application/octet-stream", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"application/octet-stream", "#!/bin/sh\nrm -rf ~\n", "application/octet-stream"},
      {"IMAGE/HEIC",
       std::string("\x00\x00\x00\x18"
                   "ftypheic\x00\x00\x00\x00"
                   "mif1heic",
                   24),
       "IMAGE/HEIC"},
  };
  for (const auto &c : cases)
  {
    // The first 8 bytes of the body tell apart the two octet-stream cases.
    SCOPED_TRACE(std::string(c.format) + " " + c.body.substr(0, 8));
    const std::string message = std::string("Unsupported document-format \"") + c.refused + "\".";
    ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    ipp_t *resp = post(http, req, "/" + RP, &c.body);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(status_message(resp), message);
    // The refused document-format is returned in the answer.
    EXPECT_NE(ippFindAttribute(resp, "document-format", IPP_TAG_ZERO), nullptr);
    // Print-Job still answers with a job-state, and that job ends aborted.
    EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
    ippDelete(resp);

    // Create-Job, then a Send-Document of that format: the job ends aborted, nothing kept.
    resp = post(http, new_request(IPP_OP_CREATE_JOB, uri), "/" + RP);
    ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    int id = int_attr(resp, "job-id");
    ippDelete(resp);
    req = new_request(IPP_OP_SEND_DOCUMENT, uri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
    ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", 1);
    resp = post(http, req, "/" + RP, &c.body);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
    // Send-Document types fewer formats: PostScript is typed, the rest named as stated.
    EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
    ippDelete(resp);

    // Skipped for octet-stream, which this printer lists. Validate-Job carries no document to
    // type, so only a stated, unlisted format can be refused.
    if (strcmp(c.format, "application/octet-stream"))
    {
      req = new_request(IPP_OP_VALIDATE_JOB, uri);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, c.format);
      resp = post(http, req, "/" + RP);
      EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
      ippDelete(resp);
    }
  }
  // No event and an empty spool after all cases: refusal comes before anything is stored or handed
  // to the host.
  EXPECT_TRUE(host.events("will").empty());
  EXPECT_TRUE(host.events("did").empty());
  EXPECT_TRUE(list_dir(host.spool).empty());

  // A listed format still prints.
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, uri);
  // The same connection and host that refused the others: the refusals came from the format check.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ipp_t *resp = post(http, req, "/" + RP, &PDF);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  httpClose(http);
}

TEST_F(IppOperations, SendDocumentFailures)
{
  // Job 1 does not exist. The last-document check comes before the job lookup, so the answer is
  // about last-document.
  ipp_t *req = job_request(IPP_OP_SEND_DOCUMENT, 1);
  expect_answer(post(http, req, "/" + RP, &PDF), IPP_STATUS_ERROR_BAD_REQUEST,
                "Missing required last-document attribute.");

  req = job_request(IPP_OP_SEND_DOCUMENT, 1);
  // Two values make last-document a 1setOf, which is refused and returned in the answer.
  char values[2] = {1, 0};
  ippAddBooleans(req, IPP_TAG_OPERATION, "last-document", 2, values);
  ipp_t *resp = post(http, req, "/" + RP, &PDF);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
  EXPECT_EQ(status_message(resp), "Unsupported last-document 1setOf boolean value.");
  EXPECT_NE(ippFindAttribute(resp, "last-document", IPP_TAG_BOOLEAN), nullptr);
  ippDelete(resp);

  expect_answer(send_document(99, PDF, "application/pdf"), IPP_STATUS_ERROR_NOT_FOUND,
                "Job does not exist.");

  // An empty document: invalid, aborted, the host told.
  int id = create();
  // An empty body under application/pdf fails the content check.
  resp = send_document(id, "", "application/pdf");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR);
  EXPECT_EQ(status_message(resp), "The document format is invalid.");
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
  ippDelete(resp);
  // The abort event can reach the host after the answer, hence the wait.
  ASSERT_TRUE(host.wait_events("abort", 1));
  // Once aborted, the job is no longer pending, so another document is refused.
  expect_answer(send_document(id, PDF, "application/pdf"), IPP_STATUS_ERROR_NOT_POSSIBLE,
                "Job is not in a pending state.");
}

TEST_F(IppOperations, SecondDocumentOfAJobIsRefused)
{
  // Hold the job in its hand-over so that it still has its document pending.
  std::atomic<bool> release{false};
  // on_did runs during the hand-over. Looping here for up to 1000 × 10 ms holds the job there
  // until release is set.
  host.on_did = [&](job *) {
    for (int i = 0; i < 1000 && !release; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  int id = create();
  // last-document false leaves the job pending, waiting for more.
  ippDelete(send_document(id, PDF, "application/pdf", false));
  EXPECT_EQ(job_state(id), IPP_JSTATE_PENDING);
  // A second document with data is refused, whatever last-document says.
  expect_answer(send_document(id, PDF, "application/pdf", false),
                IPP_STATUS_ERROR_MULTIPLE_JOBS_NOT_SUPPORTED,
                "Multiple document jobs are not supported.");
  expect_answer(send_document(id, PDF, "application/pdf", true),
                IPP_STATUS_ERROR_MULTIPLE_JOBS_NOT_SUPPORTED,
                "Multiple document jobs are not supported.");
  // An empty Send-Document with no format and last-document true is accepted, and the job then
  // reads aborted while its hand-over is still held.
  expect_answer(send_document(id, "", nullptr, true), IPP_STATUS_OK, "Send-Document Successful OK");
  EXPECT_EQ(job_state(id), IPP_JSTATE_ABORTED);
  // Lets the held hand-over finish. Exactly one did event follows for the job.
  release = true;
  ASSERT_TRUE(host.wait_events("did", 1));
  EXPECT_TRUE(wait_state(id, IPP_JSTATE_ABORTED));
  EXPECT_EQ(host.events("did").size(), 1u);
}

TEST_F(IppOperations, CancelJobInEachState)
{
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, 42), "/" + RP),
                IPP_STATUS_ERROR_NOT_FOUND, "Job does not exist.");

  // A held job cancels. A second cancel is refused with the job's final state in the message.
  int held = create();
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, held), "/" + RP), IPP_STATUS_OK,
                "Return Successful OK");
  EXPECT_EQ(job_state(held), IPP_JSTATE_CANCELED);
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, held), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE,
                "Job #" + std::to_string(held) + " is already canceled - can't cancel.");

  // Print-Job answers after completion, so this job is already completed.
  ipp_t *resp = print(PDF);
  int done = int_attr(resp, "job-id");
  ippDelete(resp);
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, done), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE,
                "Job #" + std::to_string(done) + " is already completed - can't cancel.");

  // "bad" fails the PDF check, which gives an aborted job.
  resp = print("bad", "application/pdf");
  int bad = int_attr(resp, "job-id");
  ippDelete(resp);
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, bad), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE,
                "Job #" + std::to_string(bad) + " is already aborted - can't cancel.");

  // While the document arrives: the job is still handed over and ends canceled.
  ipp_t *req = request(IPP_OP_PRINT_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  // A second connection sends the request and only 4 bytes of the document, which leaves the job
  // mid-upload. Meanwhile the fixture's connection queries and cancels it.
  http_t *upload = host.connect();
  // The announced length covers the whole document, so the service keeps waiting for the rest.
  ASSERT_EQ(cupsSendRequest(upload, req, ("/" + RP).c_str(), ippLength(req) + PDF.size()),
            HTTP_STATUS_CONTINUE);
  cupsWriteRequestData(upload, PDF.data(), 4);
  // Pushes the 4 bytes out, so the service really sees the upload begin.
  httpFlushWrite(upload);
  // Three will events, from the completed, the aborted and now the receiving job. The held
  // Create-Job job must have given none for back() to be the receiving job.
  ASSERT_TRUE(host.wait_events("will", 3));
  int receiving = host.events("will").back().id;
  EXPECT_EQ(job_state(receiving), IPP_JSTATE_HELD);
  resp = post(http, job_request(IPP_OP_GET_JOB_ATTRIBUTES, receiving), "/" + RP);
  EXPECT_EQ(str_attr(resp, "job-state-reasons"), "job-incoming");
  ippDelete(resp);
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, receiving), "/" + RP), IPP_STATUS_OK,
                "Return Successful OK");
  // The rest of the document still goes through. The answer is OK, but the job reads canceled.
  cupsWriteRequestData(upload, PDF.data() + 4, PDF.size() - 4);
  resp = cupsGetResponse(upload, ("/" + RP).c_str());
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_CANCELED);
  ippDelete(resp);
  ippDelete(req);
  httpClose(upload);
  // The newest did event is the receiving job's.
  EXPECT_EQ(host.events("did").back().id, receiving);
  EXPECT_EQ(job_state(receiving), IPP_JSTATE_CANCELED);
}

// Cancel-Job, and Send-Document and Close-Job which end a job too, are for the job's owner
// (the requesting-user-name it was created with) or a local administrator: a client on this
// PC whose connection belongs to the service's own user (found from the kernel's table of
// sockets). Anyone else is answered client-error-not-authorized and the job goes on. The
// test's own connections are the service's user's: a second server that takes another user
// for its administrator sees them as anyone's.
TEST_F(IppOperations, OnlyTheOwnerOrALocalAdministratorEndsAJob)
{
  // geteuid() + 1 differs from this process's user, so the test's connections are not the
  // administrator on other.
  test_host other("application/pdf", [](server *srv) { srv->administrator_uid = geteuid() + 1; });
  ASSERT_NE(other.srv, nullptr);
  other.add_printer("Office", RP);
  const struct
  {
    const char *name;
    const char *user;   // requesting-user-name of the request that would end the job
    bool administrator; // the server takes the test's user for its administrator
    bool ipv6;
    ipp_op_t op;
    bool allowed;
  } rows[] = {
      {"owner", "tester", false, false, IPP_OP_CANCEL_JOB, true},
      {"owner over IPv6", "tester", false, true, IPP_OP_CANCEL_JOB, true},
      {"another user", "intruder", false, false, IPP_OP_CANCEL_JOB, false},
      {"another user over IPv6", "intruder", false, true, IPP_OP_CANCEL_JOB, false},
      {"the owner's name in other case", "TESTER", false, false, IPP_OP_CANCEL_JOB, false},
      {"no user name", nullptr, false, false, IPP_OP_CANCEL_JOB, false},
      {"another user's document", "intruder", false, false, IPP_OP_SEND_DOCUMENT, false},
      {"another user's close", "intruder", false, false, IPP_OP_CLOSE_JOB, false},
      {"local administrator", "intruder", true, false, IPP_OP_CANCEL_JOB, true},
      {"local administrator over IPv6", nullptr, true, true, IPP_OP_CANCEL_JOB, true},
      {"local administrator's close", "intruder", true, false, IPP_OP_CLOSE_JOB, true},
  };
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.name);
    // The fixture host takes the test's user for its administrator; other does not.
    test_host &on = row.administrator ? host : other;
    const std::string printer_uri = on.printer_uri(RP, row.ipv6);
    http_t *owner = on.connect();
    ASSERT_NE(owner, nullptr);
    // Each row starts from a fresh held job created by "tester".
    ipp_t *resp = post(owner, new_request(IPP_OP_CREATE_JOB, printer_uri, "tester"), "/" + RP);
    ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    const int id = int_attr(resp, "job-id");
    ippDelete(resp);

    // A separate connection, over IPv6 when the row says so, sends the request that would end the
    // job.
    http_t *client = on.connect(row.ipv6);
    ASSERT_NE(client, nullptr);
    // A null user in the row sends no requesting-user-name at all.
    ipp_t *req = new_request(row.op, printer_uri, row.user);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    if (row.op == IPP_OP_SEND_DOCUMENT)
    {
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/pdf");
      ippAddBoolean(req, IPP_TAG_OPERATION, "last-document", 1);
    }
    const std::string junk = "not the owner's document";
    resp = post(client, req, "/" + RP, row.op == IPP_OP_SEND_DOCUMENT ? &junk : nullptr);
    EXPECT_EQ(ippGetStatusCode(resp), row.allowed ? IPP_STATUS_OK : IPP_STATUS_ERROR_NOT_AUTHORIZED)
        << status_message(resp);
    ippDelete(resp);
    httpClose(client);

    // The job's state as its owner sees it; then the owner ends it for the next row.
    ipp_t *get = new_request(IPP_OP_GET_JOB_ATTRIBUTES, printer_uri, "tester");
    ippAddInteger(get, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    resp = post(owner, get, "/" + RP);
    const int state = int_attr(resp, "job-state");
    ippDelete(resp);
    // A refusal leaves the job held, and an allowed Cancel-Job leaves it canceled. The states
    // after an allowed Close-Job or Send-Document are not checked.
    if (!row.allowed)
      EXPECT_EQ(state, IPP_JSTATE_HELD);
    else if (row.op == IPP_OP_CANCEL_JOB)
      EXPECT_EQ(state, IPP_JSTATE_CANCELED);
    // The owner cancels the job, so the printer is free for the next row's Create-Job.
    ipp_t *cancel = new_request(IPP_OP_CANCEL_JOB, printer_uri, "tester");
    ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippDelete(post(owner, cancel, "/" + RP));
    httpClose(owner);
  }
  EXPECT_TRUE(other.events("did").empty());
}

TEST_F(IppOperations, CloseJob)
{
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, 7), "/" + RP), IPP_STATUS_ERROR_NOT_FOUND,
                "Job does not exist.");
  int id = create();
  // Close-Job answers OK with no status-message and moves the held job to stopped.
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, id), "/" + RP), IPP_STATUS_OK, "");
  EXPECT_EQ(job_state(id), IPP_JSTATE_STOPPED);
  // Job ids follow creation order: 1 is held, 2 printed, 3 invalid.
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, id), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #1 is already closed.");
  // The stopped job still holds the printer until it is canceled.
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, id), "/" + RP), IPP_STATUS_OK,
                "Return Successful OK");
  // After the cancel, the refusal's wording names the new state.
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, id), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #1 is canceled - can't close.");
  ipp_t *resp = print(PDF);
  int done = int_attr(resp, "job-id");
  ippDelete(resp);
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, done), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #2 is completed - can't close.");
  // "junk" fails the default PDF check, so job 3 ends aborted.
  resp = print("junk");
  int bad = int_attr(resp, "job-id");
  ippDelete(resp);
  expect_answer(post(http, job_request(IPP_OP_CLOSE_JOB, bad), "/" + RP),
                IPP_STATUS_ERROR_NOT_POSSIBLE, "Job #3 is aborted - can't close.");
}

TEST_F(IppOperations, GetJobsFiltersAndRequestedAttributes)
{
  // Jobs 1 to 3 complete at once; job 4 below stays held.
  for (int i = 0; i < 3; i++)
    ippDelete(print(PDF, "application/pdf", "done"));
  int held = create(); // job 4, state 4

  // Null or zero arguments are left out of the request. Returns the job ids in answer order.
  auto ids = [&](const char *which, int limit, const char *user, bool my_jobs, int first) {
    ipp_t *req = new_request(IPP_OP_GET_JOBS, uri, user);
    if (which)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    if (limit)
      ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
    if (first)
      ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", first);
    if (my_jobs)
      ippAddBoolean(req, IPP_TAG_OPERATION, "my-jobs", 1);
    ipp_t *resp = post(http, req, "/" + RP);
    std::vector<int> out;
    for (ipp_attribute_t *a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(resp, "job-id", IPP_TAG_INTEGER))
      out.push_back(ippGetInteger(a, 0));
    ippDelete(resp);
    return out;
  };
  // Without which-jobs only the held job is listed, not the completed ones.
  EXPECT_EQ(ids(nullptr, 0, "tester", false, 0), std::vector<int>{held});
  // Completed jobs come newest first.
  EXPECT_EQ(ids("completed", 0, "tester", false, 0), (std::vector<int>{3, 2, 1}));
  // limit 2 keeps the two newest of all four jobs.
  EXPECT_EQ(ids("all", 2, "tester", false, 0), (std::vector<int>{4, 3}));
  // first-job-id 3 drops ids below 3; the order is still newest first.
  EXPECT_EQ(ids("all", 0, "tester", false, 3), (std::vector<int>{4, 3}));
  EXPECT_EQ(ids("pending-held", 0, "tester", false, 0), std::vector<int>{4});
  // my-jobs matches the owner's name regardless of case, unlike the Cancel-Job owner check, which
  // refuses "TESTER".
  EXPECT_EQ(ids("all", 0, "TESTER", true, 0), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(ids("all", 0, "someone", true, 0), std::vector<int>{});

  ipp_t *req = request(IPP_OP_GET_JOBS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "future");
  ipp_t *resp = post(http, req, "/" + RP);
  // An unsupported which-jobs is refused, and its value is returned in the unsupported-attributes
  // group.
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
  EXPECT_EQ(status_message(resp), "The which-jobs value \"future\" is not supported.");
  ipp_attribute_t *unsupported = ippFindAttribute(resp, "which-jobs", IPP_TAG_KEYWORD);
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(ippGetGroupTag(unsupported), IPP_TAG_UNSUPPORTED_GROUP);
  ippDelete(resp);

  // my-jobs needs a user name to compare against.
  req = new_request(IPP_OP_GET_JOBS, uri, nullptr);
  ippAddBoolean(req, IPP_TAG_OPERATION, "my-jobs", 1);
  expect_answer(post(http, req, "/" + RP), IPP_STATUS_ERROR_BAD_REQUEST,
                "Need requesting-user-name with my-jobs.");

  // Without requested-attributes: job-id and job-uri only; "all": every job attribute.
  auto names = [&](const char *requested) {
    // limit 1 keeps the answer to one job, so the names come from a single job group.
    ipp_t *r = request(IPP_OP_GET_JOBS);
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
    if (requested)
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                   requested);
    ipp_t *answer = post(http, r, "/" + RP);
    std::vector<std::string> out;
    for (ipp_attribute_t *a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer))
      if (ippGetGroupTag(a) == IPP_TAG_JOB)
        out.push_back(ippGetName(a));
    ippDelete(answer);
    return out;
  };
  EXPECT_EQ(names(nullptr), (std::vector<std::string>{"job-id", "job-uri"}));
  auto all = names("all");
  for (const char *name : {"job-id", "job-uri", "job-originating-user-name", "job-printer-uri",
                           "time-at-creation", "job-state", "job-state-reasons",
                           "job-printer-up-time", "time-at-completed", "time-at-processing"})
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  // Operation attributes such as attributes-charset never appear in the job group.
  EXPECT_EQ(std::count(all.begin(), all.end(), "attributes-charset"), 0);
  // The group name job-description expands to attributes that include job-state.
  auto described = names("job-description");
  EXPECT_NE(std::find(described.begin(), described.end(), "job-state"), described.end());
}

TEST_F(IppOperations, GetJobAttributesResolvesIssuedJobUris)
{
  ipp_t *resp = print(PDF);
  std::string job_uri = str_attr(resp, "job-uri");
  ippDelete(resp);
  // Uses the server's hostname instead of the fixture's URI host, so both host forms are tried.
  std::string host_uri =
      std::string("ipp://") + host.srv->hostname + ":" + std::to_string(host.port) + "/" + RP;
  for (const std::string &u : {job_uri, host_uri + "/jobs/1", host_uri + "/ipp/jobs/1",
                               host_uri + "/1", uri + "/ipp/jobs/1"})
  {
    // Only a job-uri, with no printer-uri or user: the URI alone must find the job.
    ipp_t *req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, u.c_str());
    resp = post(http, req, "/" + RP);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << u;
    EXPECT_EQ(int_attr(resp, "job-id"), 1) << u;
    ippDelete(resp);
  }
  // Job 9 does not exist. Asked for by URI or by job-id, it gives the same message.
  ipp_t *req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, (uri + "/jobs/9").c_str());
  expect_answer(post(http, req, "/" + RP), IPP_STATUS_ERROR_NOT_FOUND, "Job not found.");
  expect_answer(post(http, job_request(IPP_OP_GET_JOB_ATTRIBUTES, 9), "/" + RP),
                IPP_STATUS_ERROR_NOT_FOUND, "Job not found.");
}

TEST_F(IppOperations, GetPrinterAttributes)
{
  // Without requested-attributes every attribute comes back, media-col-database included.
  ipp_t *resp = post(http, request(IPP_OP_GET_PRINTER_ATTRIBUTES), "/" + RP);
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(status_message(resp), "");
  EXPECT_EQ(int_attr(resp, "printer-state"), IPP_PSTATE_IDLE);
  EXPECT_EQ(str_attr(resp, "printer-state-reasons"), "none");
  EXPECT_EQ(int_attr(resp, "queued-job-count"), 0);
  EXPECT_NE(ippFindAttribute(resp, "media-col-database", IPP_TAG_BEGIN_COLLECTION), nullptr);
  EXPECT_EQ(str_attr(resp, "printer-name"), "Office");
  ippDelete(resp);

  // A held job raises queued-job-count to 1.
  create();
  ipp_t *req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  // printer-description expands to a group that includes printer-name and printer-up-time but not
  // media-col-database.
  static const char *wanted[] = {"printer-description", "queued-job-count"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                wanted);
  resp = post(http, req, "/" + RP);
  EXPECT_EQ(int_attr(resp, "queued-job-count"), 1);
  EXPECT_NE(ippFindAttribute(resp, "printer-name", IPP_TAG_ZERO), nullptr);
  EXPECT_NE(ippFindAttribute(resp, "printer-up-time", IPP_TAG_ZERO), nullptr);
  EXPECT_EQ(ippFindAttribute(resp, "media-col-database", IPP_TAG_ZERO), nullptr);
  ippDelete(resp);

  // "all" next to other names still means every attribute.
  req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  static const char *everything[] = {"all", "media-col-database"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                everything);
  resp = post(http, req, "/" + RP);
  EXPECT_NE(ippFindAttribute(resp, "operations-supported", IPP_TAG_ZERO), nullptr);
  EXPECT_NE(ippFindAttribute(resp, "media-col-database", IPP_TAG_ZERO), nullptr);
  ippDelete(resp);

  // Over IPv6 too.
  http_t *v6 = host.connect(true);
  ASSERT_NE(v6, nullptr);
  // The URI names the IPv6 host, matching the IPv6 connection.
  resp = post(v6, new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, host.printer_uri(RP, true)), "/" + RP);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  httpClose(v6);
}

// The printer group holds exactly what was asked for, whether the names are fixed
// attributes, changing ones, both or none the printer has.
TEST_F(IppOperations, RequestedAttributesAreExactlyThePrinterGroup)
{
  using Names = std::vector<std::string>;
  const struct
  {
    // answered is given sorted, because seen is sorted before the comparison.
    Names asked, answered;
  } cases[] = {
      {{"printer-state"}, {"printer-state"}},
      {{"printer-name"}, {"printer-name"}},
      {{"no-such-attribute"}, {}},
      {{"queued-job-count", "printer-name", "printer-state-message"},
       {"printer-name", "printer-state-message", "queued-job-count"}},
  };
  for (const auto &c : cases)
  {
    std::vector<const char *> names;
    for (const std::string &name : c.asked)
      names.push_back(name.c_str());
    ipp_t *req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  (int)names.size(), nullptr, names.data());
    ipp_t *resp = post(http, req, "/" + RP);
    ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << c.asked[0];
    Names seen;
    // Every attribute outside the operation group must sit in the printer group. An unknown name
    // gives no attribute at all, in no group.
    for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
      if (ippGetGroupTag(a) != IPP_TAG_OPERATION)
      {
        EXPECT_EQ(ippGetGroupTag(a), IPP_TAG_PRINTER) << ippGetName(a);
        seen.push_back(ippGetName(a));
      }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.answered) << c.asked[0];
    ippDelete(resp);
  }
}

TEST_F(IppOperations, AllAttributesAnswerEqualsTheCopiedOne)
{
  // "all" is answered from the printer's encoded attributes; naming every attribute takes
  // the copying path. Both answers must carry the same attributes and values.
  auto dump = [](ipp_t *resp) {
    std::vector<std::string> out;
    for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
    {
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !strcmp(ippGetName(a), "printer-up-time"))
        continue;
      char value[65536];
      ippAttributeString(a, value, sizeof(value));
      out.push_back(std::string(ippGetName(a)) + "=" + ippTagString(ippGetValueTag(a)) + ":" +
                    value);
    }
    return out;
  };
  for (int round = 0; round < 2; round++)
  {
    ipp_t *all = post(http, request(IPP_OP_GET_PRINTER_ATTRIBUTES), "/" + RP);
    ASSERT_EQ(ippGetStatusCode(all), IPP_STATUS_OK);
    std::vector<const char *> names;
    // The names come from the "all" answer itself, so the second request names every printer
    // attribute.
    for (ipp_attribute_t *a = ippFirstAttribute(all); a; a = ippNextAttribute(all))
      if (ippGetGroupTag(a) == IPP_TAG_PRINTER)
        names.push_back(ippGetName(a));
    ipp_t *req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  (int)names.size(), nullptr, names.data());
    ipp_t *listed = post(http, req, "/" + RP);
    // More than 50 names keeps a nearly empty answer from making the comparison pass trivially.
    EXPECT_GT(names.size(), 50u);
    EXPECT_EQ(dump(all), dump(listed));
    EXPECT_EQ(str_attr(all, "attributes-natural-language"), "en");
    ippDelete(all);
    ippDelete(listed);
  }
}

TEST_F(IppOperations, SimpleOperationsAndUnsupportedOnes)
{
  // Validate-Job without a document succeeds; Identify-Printer answers OK with no status-message.
  expect_answer(post(http, request(IPP_OP_VALIDATE_JOB), "/" + RP), IPP_STATUS_OK,
                "Return Successful OK");
  expect_answer(post(http, request(IPP_OP_IDENTIFY_PRINTER), "/" + RP), IPP_STATUS_OK, "");
  // Pause-Printer is not handled and gets the generic refusal.
  expect_answer(post(http, request(IPP_OP_PAUSE_PRINTER), "/" + RP),
                IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, "Operation not supported.");
}

TEST_F(IppOperations, PrinterLookup)
{
  host.add_printer("Other", "ipp/print/other");
  // An unknown printer-uri posted to "/" is served by the first printer (the list is in
  // descending order of resource paths).
  ipp_t *req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, host.printer_uri("ipp/print/nobody"));
  // Posted to "/" with an unknown printer-uri, the request goes to the first printer, here
  // "Other".
  ipp_t *resp = post(http, req, "/");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  EXPECT_EQ(str_attr(resp, "printer-name"), "Other");
  ippDelete(resp);

  std::string unknown = host.printer_uri("ipp/print/unknown");
  req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, unknown);
  // A printer path with an unknown URI: not found, and the message names the URI.
  expect_answer(post(http, req, "/ipp/print/unknown"), IPP_STATUS_ERROR_NOT_FOUND,
                "Printer printer-uri " + unknown + " not found.");
  // No printer-uri at all: the message names the path instead.
  req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  expect_answer(post(http, req, "/ipp/print/unknown"), IPP_STATUS_ERROR_NOT_FOUND,
                "Printer /ipp/print/unknown not found.");

  // The path names the printer when printer-uri does not.
  req = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, unknown);
  resp = post(http, req, "/ipp/print/other");
  EXPECT_EQ(str_attr(resp, "printer-name"), "Other");
  ippDelete(resp);
}

TEST_F(IppOperations, RequestChecks)
{
  // Attributes built by hand, so the requests can leave out the charset and language that libcups
  // adds.
  std::string target = ipp_attr(IPP_TAG_URI, "printer-uri", uri);
  std::string charset = ipp_attr(IPP_TAG_CHARSET, "attributes-charset", "utf-8") +
                        ipp_attr(IPP_TAG_LANGUAGE, "attributes-natural-language", "de");
  // Single delimiter bytes: the operation group tag and the end tag.
  std::string op_group(1, (char)IPP_TAG_OPERATION), end(1, (char)IPP_TAG_END);
  struct
  {
    std::string body;
    ipp_status_t status;
    std::string message;
    const char *language;
  } cases[] = {
      {ipp_header(3, 0, IPP_OP_GET_PRINTER_ATTRIBUTES, 1) + op_group + target + end,
       IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED, "Bad request version number 3.0.", "en-us"},
      {ipp_header(2, 0, IPP_OP_GET_PRINTER_ATTRIBUTES, 0) + op_group + target + end,
       IPP_STATUS_ERROR_BAD_REQUEST, "Bad request-id 0.", "en-us"},
      {ipp_header(2, 0, IPP_OP_GET_PRINTER_ATTRIBUTES, 5) + end, IPP_STATUS_ERROR_BAD_REQUEST,
       "No attributes in request.", "en-us"},
      {ipp_header(2, 0, IPP_OP_GET_PRINTER_ATTRIBUTES, 5) + op_group + target + end, IPP_STATUS_OK,
       "", "en"},
      {ipp_header(2, 1, IPP_OP_GET_PRINTER_ATTRIBUTES, 5) + op_group + charset + target + end,
       IPP_STATUS_OK, "", "de"},
  };
  for (const auto &c : cases)
  {
    // post_raw bypasses libcups, so the malformed messages reach the service as built.
    ipp_t *resp = post_raw(host.port, "/" + RP, c.body);
    ASSERT_NE(resp, nullptr) << c.message;
    EXPECT_EQ(ippGetStatusCode(resp), c.status) << c.message;
    EXPECT_EQ(status_message(resp), c.message);
    // Every answer carries utf-8, even the refusal of a bad version.
    EXPECT_EQ(str_attr(resp, "attributes-charset"), "utf-8");
    // Refusals answer in en-us. An OK answer uses the request's language: "de" when it was sent,
    // "en" otherwise.
    EXPECT_EQ(str_attr(resp, "attributes-natural-language"), c.language) << c.message;
    int minor;
    int major = ippGetVersion(resp, &minor);
    // The answer carries the request's own version, even the refused 3.0. Example: 3.0 gives 3 *
    // 10 + 0 = 30 on both sides.
    EXPECT_EQ(major * 10 + minor, (unsigned char)c.body[0] * 10 + (unsigned char)c.body[1]);
    ippDelete(resp);
  }
}

TEST_F(IppOperations, GroupsOutOfOrderAreRefused)
{
  // libcups's reader refuses such messages already; the check stands behind it.
  ipp_t *req = ippNew();
  // Built with ippNew and setters to control the group order, and to leave out the attributes
  // ippNewRequest would add.
  ippSetVersion(req, 1, 1);
  ippSetOperation(req, IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(req, 3);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  // A printer-group attribute placed between two operation attributes puts the groups out of
  // order.
  ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "a", nullptr, "b");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  // process_direct takes the ipp_t in memory, with no bytes on the wire for a reader to check.
  ipp_t *resp = process_direct(host.srv, ("/" + RP).c_str(), req, "");
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_BAD_REQUEST);
  // The message gives the tags as numbers: operation group 1 coming after printer group 4.
  EXPECT_EQ(status_message(resp), "Attribute groups are out of order (1 < 4).");
  // No natural-language was sent, so the refusal uses en-us.
  EXPECT_EQ(str_attr(resp, "attributes-natural-language"), "en-us");
  ippDelete(resp);
}

TEST_F(IppOperations, HundredContinue)
{
  // libcups then sends Expect: 100-continue and waits for the service's 100 before sending the
  // body.
  httpSetExpect(http, HTTP_STATUS_CONTINUE);
  ipp_t *resp = print(PDF, "application/pdf", "expect");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 1u);
  // The whole document arrived despite the extra exchange.
  EXPECT_EQ(did[0].content, PDF);
  // The connection stays usable.
  resp = post(http, request(IPP_OP_GET_PRINTER_ATTRIBUTES), "/" + RP);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
}

// How the document server sends its answer.
enum class answer_style
{
  length,       // Content-Length (the announced size)
  chunked,      // chunked, the body as one chunk
  close,        // no length: the body ends when the connection closes
  trickle_head, // the status line, then header bytes one at a time, 20 per second
  trickle_body  // head with length, then body bytes one at a time, 20 per second
};

// A one-shot HTTP server on loopback for Print-URI: answers GET /doc.pdf with body, and
// announces `announced` bytes when given (more than it sends: a download cut off); GET
// /moved.pdf with a redirection to /doc.pdf; anything else with 404. Counts the connections
// it accepts and the requests for /doc.pdf.
class document_server
{
public:
  // announced defaults to the body's size. A larger value makes Content-Length promise bytes that
  // never come.
  explicit document_server(std::string body, size_t announced = std::string::npos,
                           answer_style style = answer_style::length)
      : body(std::move(body)),
        announced(announced == std::string::npos ? this->body.size() : announced), style(style)
  {
    // The port the tests read comes from this call, made before the thread starts.
    fd = velmora::test::listenLoopback(&port);
    thread = std::thread([this] { serve(); });
  }
  // serve notices stop within one 25 ms poll or one trickled byte. The thread is joined before
  // close, so it never polls a closed descriptor.
  ~document_server()
  {
    stop = true;
    thread.join();
    close(fd);
  }
  int port = 0;
  // Counted on the server thread and read by the test thread, hence atomic.
  std::atomic<int> connections{0};
  std::atomic<int> document_requests{0};

private:
  // Serves one connection at a time, for at most 400 polls of 25 ms (about 10 s), so the thread
  // ends even if no client comes.
  void serve()
  {
    for (int i = 0; i < 400 && !stop; i++)
    {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 25) <= 0)
        continue;
      int conn = accept(fd, nullptr, nullptr);
      connections++;
      std::string request;
      char buffer[4096];
      // Reads only the request head; any body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos)
      {
        ssize_t n = recv(conn, buffer, sizeof(buffer), 0);
        if (n <= 0)
          break;
        request.append(buffer, (size_t)n);
      }
      // rfind(x, 0) == 0 is a prefix test, and the trailing space keeps /doc.pdfx from matching.
      bool found = request.rfind("GET /doc.pdf ", 0) == 0;
      if (found)
        document_requests++;
      if (request.rfind("GET /moved.pdf ", 0) == 0)
      {
        // The redirect points at a document the service could fetch, so a failure shows redirects
        // are not followed.
        const std::string moved =
            "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
            "/doc.pdf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ssize_t sent = send(conn, moved.data(), moved.size(), MSG_NOSIGNAL);
        (void)sent;
      }
      else
        answer(conn, found);
      // Closing after the one answer is what ends the close-style body.
      close(conn);
    }
  }
  void answer(int conn, bool found)
  {
    auto put = [&](const std::string &data) {
      return send(conn, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
    };
    // At most 10 s of trickling, one byte every 50 ms, until the client goes away.
    auto trickle = [&](const std::string &data) {
      // At most 200 bytes at 50 ms each. A failed send means the client has gone.
      for (size_t i = 0; i < data.size() && i < 200 && !stop; i++)
      {
        if (!put(data.substr(i, 1)))
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    if (!found)
    {
      put("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // Uses announced rather than the body's size, so a cut-off download can be announced.
    const std::string length = "Content-Length: " + std::to_string(announced) + "\r\n";
    switch (style)
    {
    case answer_style::length: put(status + length + "Connection: close\r\n\r\n" + body); break;
    case answer_style::chunked:
    {
      char size[32];
      // The chunk size is in hex: a 1000-byte body gives "3e8".
      snprintf(size, sizeof(size), "%zx\r\n", body.size());
      put(status + "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n");
      break;
    }
    case answer_style::close: put(status + "Connection: close\r\n\r\n" + body); break;
    case answer_style::trickle_head:
      put(status);
      // trickle stops after 200 bytes, before the 400 padding bytes and the CRLF. The blank line
      // that ends the head never comes.
      trickle("X-Padding: " + std::string(400, 'x') + "\r\n");
      break;
    case answer_style::trickle_body:
      // The head ends with its Content-Length, then the body trickles at 20 bytes a second.
      put(status + length + "\r\n");
      trickle(body);
      break;
    }
  }
  std::string body;
  size_t announced;
  answer_style style;
  int fd;
  // Set by the destructor and read by the server thread.
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST_F(IppOperations, PrintUri)
{
  // The document server is on loopback, which the service refuses by default.
  host.srv->fetch.allow_loopback = true;
  document_server docs(PDF);
  // values sets how many document-uri values go out: 1, 2 (the same URI twice), or 0 to leave the
  // attribute out.
  auto print_uri = [&](const std::string &doc_uri, int values = 1) {
    ipp_t *req = request(IPP_OP_PRINT_URI);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "fetched");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    if (values == 1)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", nullptr, doc_uri.c_str());
    else if (values == 2)
    {
      const char *two[] = {doc_uri.c_str(), doc_uri.c_str()};
      ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", 2, nullptr, two);
    }
    return post(http, req, "/" + RP);
  };
  std::string base = "http://127.0.0.1:" + std::to_string(docs.port);

  // The fetched document is handed over under the job name, with a .pdf extension.
  ipp_t *resp = print_uri(base + "/doc.pdf");
  ASSERT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << status_message(resp);
  EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_COMPLETED);
  ippDelete(resp);
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 1u);
  EXPECT_EQ(did[0].filename, host.spool + "/fetched.pdf");
  EXPECT_EQ(did[0].content, PDF);

  // A 404 gives the same generic access message as every other fetch failure.
  expect_answer(print_uri(base + "/missing.pdf"), IPP_STATUS_ERROR_DOCUMENT_ACCESS,
                URI_FETCH_ERROR_TEXT);
  // A redirection is not followed, even to a document that could be fetched: its target
  // would escape the address checks.
  expect_answer(print_uri(base + "/moved.pdf"), IPP_STATUS_ERROR_DOCUMENT_ACCESS,
                URI_FETCH_ERROR_TEXT);
  // Only the first fetch asked for /doc.pdf, so the redirect to it was not followed.
  EXPECT_EQ(docs.document_requests, 1);
  // file and ftp are refused by their scheme before any fetch.
  expect_answer(print_uri("file:///etc/passwd"), IPP_STATUS_ERROR_URI_SCHEME,
                "URI scheme \"file\" not supported.");
  expect_answer(print_uri("ftp://127.0.0.1/x"), IPP_STATUS_ERROR_URI_SCHEME,
                "URI scheme \"ftp\" not supported.");
  expect_answer(print_uri("", 0), IPP_STATUS_ERROR_BAD_REQUEST, "Missing document-uri.");
  expect_answer(print_uri(base + "/doc.pdf", 2), IPP_STATUS_ERROR_BAD_REQUEST,
                "Too many document-uri values.");
  // 99999 is no valid port and is refused while the URI is parsed.
  expect_answer(print_uri("http://127.0.0.1:99999/x"), IPP_STATUS_ERROR_BAD_REQUEST,
                "Bad document-uri: Bad port number in URI.");
  // Nothing is expected to listen on the port free_port gives.
  int closed = free_port();
  // A closed port reads like a missing document: answers tell nothing about the network.
  expect_answer(print_uri("http://127.0.0.1:" + std::to_string(closed) + "/doc.pdf"),
                IPP_STATUS_ERROR_DOCUMENT_ACCESS, URI_FETCH_ERROR_TEXT);
  // Failed fetches leave no files behind.
  EXPECT_EQ(list_dir(host.spool), std::vector<std::string>{"fetched.pdf"});

  // Document data after Print-URI is refused, as it is after Create-Job.
  ipp_t *req = request(IPP_OP_PRINT_URI);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", nullptr,
               (base + "/doc.pdf").c_str());
  expect_answer(post(http, req, "/" + RP, &PDF), IPP_STATUS_ERROR_BAD_REQUEST,
                "Unexpected document data following request.");
}

TEST_F(IppOperations, KeepsAtMostTheNewestFinishedJobs)
{
  std::vector<int> created;
  // Each job is canceled before the next is created, because the printer takes one job at a time.
  for (int i = 0; i < JOB_HISTORY_MAX + 5; i++)
  {
    created.push_back(create());
    ippDelete(post(http, job_request(IPP_OP_CANCEL_JOB, created.back()), "/" + RP));
  }
  ipp_t *req = request(IPP_OP_GET_JOBS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ipp_t *resp = post(http, req, "/" + RP);
  std::vector<int> listed;
  for (ipp_attribute_t *a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER); a;
       a = ippFindNextAttribute(resp, "job-id", IPP_TAG_INTEGER))
    listed.push_back(ippGetInteger(a, 0));
  ippDelete(resp);
  // The list is trimmed when a job is created: the newest job, still active then, is kept
  // beside the JOB_HISTORY_MAX newest finished ones; the four before them are gone.
  ASSERT_EQ(listed.size(), (size_t)JOB_HISTORY_MAX + 1);
  // Newest first: the last job created heads the list. created[4], the oldest kept, ends it.
  EXPECT_EQ(listed.front(), created.back());
  EXPECT_EQ(listed.back(), created[4]);
}

TEST_F(IppOperations, UrfJobsAreHandedOverAsPdf)
{
  // A one-page URF, 120 × 80 pixels at 72 dpi, built from encodeWhite data.
  testsupport::UrfPage page;
  page.width = 120;
  page.height = 80;
  page.dpi = 72;
  page.data = testsupport::encodeWhite(80);
  testsupport::Bytes urf = testsupport::urfFile(0, {page});
  std::string body(urf.begin(), urf.end());
  // scan.pdf is taken, so the converted job becomes "scan 2.pdf": the name is chosen for the PDF,
  // not the URF.
  std::ofstream(host.spool + "/scan.pdf") << "taken";
  ipp_t *resp = print(body, "image/urf", "scan");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 1u);
  EXPECT_EQ(did[0].format, "application/pdf");
  EXPECT_EQ(did[0].filename, host.spool + "/scan 2.pdf");
  // The content starts with %PDF, so the URF bytes were converted.
  EXPECT_EQ(did[0].content.rfind("%PDF", 0), 0u);
  // Only the PDF and the placeholder remain: no URF and no temporary file.
  EXPECT_EQ(list_dir(host.spool), (std::vector<std::string>{"scan 2.pdf", "scan.pdf"}));

  // Auto-typed URF through Send-Document is converted too; a broken one stays URF.
  int id = create();
  // Sent as octet-stream, so Send-Document must recognise the URF before converting it.
  ippDelete(send_document(id, body, "application/octet-stream"));
  ASSERT_TRUE(host.wait_events("did", 2));
  EXPECT_EQ(host.events("did")[1].format, "application/pdf");
  EXPECT_TRUE(wait_state(id, IPP_JSTATE_COMPLETED));
  // A broken one is not handed over at all (see the aborted-job tests below).
  ippDelete(print(std::string("UNIRAST\0broken", 14), "image/urf", "broken"));
  ASSERT_TRUE(host.wait_events("abort", 1));
  EXPECT_EQ(host.events("did").size(), 2u);
  EXPECT_NE(access((host.spool + "/broken.urf").c_str(), F_OK), 0);
}

// A multi-page Apple raster job reaches the host with its pages in order. Without
// multiple-document-handling the pages come last page first (as such clients send them) and
// are turned back; with it they come in order and stay so.
TEST_F(IppOperations, UrfPagesReachTheHostInOrder)
{
  // One solid colour per page, each strong in another channel, so a sampled pixel tells which URF
  // page a PDF page came from.
  const unsigned char marks[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  std::vector<testsupport::UrfPage> pages;
  for (const auto &mark : marks)
  {
    testsupport::UrfPage page;
    page.width = 40;
    page.height = 30;
    page.dpi = 72;
    testsupport::Bytes pixels;
    for (int i = 0; i < 40 * 30; i++)
      pixels.insert(pixels.end(), mark, mark + 3);
    page.data = testsupport::encodeLiteral(pixels, 40, 30, 3);
    pages.push_back(page);
  }
  // Declares 3 pages, matching the pages given.
  testsupport::Bytes urf = testsupport::urfFile(3, pages);
  const std::string body(urf.begin(), urf.end());
  const struct
  {
    const char *handling; // nullptr: no multiple-document-handling
    int first_page_mark;  // the URF page that is the PDF's first
  } cases[] = {{nullptr, 2}, {"separate-documents-collated-copies", 0}};
  size_t handed_over = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.handling ? c.handling : "no multiple-document-handling");
    ipp_t *req = request(IPP_OP_PRINT_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/urf");
    if (c.handling)
      ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "multiple-document-handling", nullptr,
                   c.handling);
    ipp_t *resp = post(http, req, "/" + RP, &body);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    ippDelete(resp);
    // Events accumulate, so the count to wait for grows with each case.
    ASSERT_TRUE(host.wait_events("did", ++handed_over));
    const std::string pdf = host.events("did").back().filename;
    for (int k = 0; k < 3; k++)
    {
      testsupport::RenderedPage rendered = testsupport::renderPdfPage(pdf, k, 72);
      ASSERT_TRUE(rendered.ok) << k;
      EXPECT_EQ(rendered.pageCount, 3);
      // The URF page expected on PDF page k: k when the order is kept, 2 - k when it is turned
      // back.
      const int mark = c.first_page_mark == 0 ? k : 2 - k;
      // The centre pixel, away from the edges. The tolerance of 40 allows for colour conversion.
      const unsigned char *pixel =
          rendered.image.at(rendered.image.width / 2, rendered.image.height / 2);
      for (int channel = 0; channel < 3; channel++)
        EXPECT_NEAR(pixel[channel], marks[mark][channel], 40)
            << "PDF page " << k << ", channel " << channel;
    }
  }
}

// Apple raster that can't be converted whole, through real Print-Job requests: each ends
// as an aborted job with its reason and an error answer, reaches the host only as an
// aborted job, leaves no file behind, and the printer takes the next job.
TEST_F(IppOperations, UrfNotConvertedWholeAbortsTheJob)
{
  using testsupport::Bytes;
  testsupport::UrfPage small;
  small.width = 60;
  small.height = 40;
  small.data = testsupport::encodeWhite(40);
  // Dropping the last byte leaves page 3 short.
  Bytes cutInPage3 = testsupport::urfFile(3, {small, small, small});
  cutInPage3.pop_back();
  testsupport::UrfPage huge = small;
  // Side lengths far past the limits with almost no data: the page would expand to gigabytes of
  // pixels from a few bytes.
  huge.width = 100000;
  huge.height = 140000;
  huge.data = testsupport::encodeWhite(140000);
  testsupport::UrfPage tiny;
  tiny.width = 1;
  tiny.height = 1;
  tiny.data = {0x00, 0x80};
  // The largest page, blank, coded with the rest-of-line-white code: 120 bytes.
  testsupport::UrfPage blank;
  // 8 bits per pixel at the largest allowed sides. 100 such pages take about 12 KB yet are refused
  // as unprintable.
  blank.bits = 8;
  blank.colourSpace = 0;
  blank.width = URF_MAX_SHORT_SIDE;
  blank.height = URF_MAX_LONG_SIDE;
  blank.data = testsupport::encodeWhite(URF_MAX_LONG_SIDE);
  const struct
  {
    const char *name;
    Bytes urf;
    ipp_status_t status;
    const char *reason;
  } cases[] = {
      {"cut off in page 3", cutInPage3, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR,
       "document-format-error"},
      {"fewer pages than declared", testsupport::urfFile(5, {small, small}),
       IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "document-format-error"},
      {"a refused colour space",
       testsupport::urfFile(0, {small,
                                [&] {
                                  // The same page with 8 bits and colour space 1, which conversion
                                  // refuses.
                                  testsupport::UrfPage p = small;
                                  p.bits = 8;
                                  p.colourSpace = 1;
                                  return p;
                                }()}),
       IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "document-format-error"},
      {"a page of gigabytes in a few bytes", testsupport::urfFile(2, {small, huge}),
       IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "document-unprintable-error"},
      {"20000 tiny pages", testsupport::urfFile(0, std::vector<testsupport::UrfPage>(20000, tiny)),
       IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "document-unprintable-error"},
      {"100 blank largest pages in 12 KB",
       testsupport::urfFile(0, std::vector<testsupport::UrfPage>(100, blank)),
       IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "document-unprintable-error"},
  };
  size_t aborted = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ipp_t *resp = print(std::string(c.urf.begin(), c.urf.end()), "image/urf", "bomb");
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(ippGetStatusCode(resp), c.status) << ippErrorString(ippGetStatusCode(resp));
    EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
    EXPECT_EQ(str_attr(resp, "job-state-reasons"), c.reason);
    int id = int_attr(resp, "job-id");
    ippDelete(resp);
    ipp_t *attrs = post(http, job_request(IPP_OP_GET_JOB_ATTRIBUTES, id), "/" + RP);
    EXPECT_EQ(int_attr(attrs, "job-state"), IPP_JSTATE_ABORTED);
    EXPECT_EQ(str_attr(attrs, "job-state-reasons"), c.reason);
    ippDelete(attrs);
    // Waits for this case's abort event; the count grows by one per case.
    ASSERT_TRUE(host.wait_events("abort", ++aborted));
    // No case reaches the host as a did event.
    EXPECT_EQ(host.events("did").size(), 0u);
    EXPECT_EQ(list_dir(host.spool), std::vector<std::string>{}) << "no URF, bitmap or PDF is left";
  }
  // The next honest job prints.
  ipp_t *resp = print(PDF, "application/pdf", "honest");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  // The honest PDF is the test's first did event.
  ASSERT_EQ(host.events("did").size(), 1u);
  EXPECT_EQ(host.events("did")[0].content, PDF);
}

// PWG raster, named or auto-typed, is handed over as PDF; PWG raster that can't be converted
// whole ends like Apple raster: an aborted job with its reason and error answer, nothing
// handed over or left behind, and the printer takes the next job.
TEST_F(IppOperations, PwgRasterIsConvertedOrAbortsLikeAppleRaster)
{
  using testsupport::Bytes;
  testsupport::PwgPage small;
  // The same small blank page shape as the URF test, in PWG raster form.
  small.colourSpace = 18;
  small.bitsPerPixel = 8;
  small.width = 60;
  small.height = 40;
  small.data = testsupport::encodeWhite(40);
  const auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };

  // Once with the format stated, once as octet-stream to exercise detection.
  for (const char *format : {"image/pwg-raster", "application/octet-stream"})
  {
    SCOPED_TRACE(format);
    ipp_t *resp = print(text(testsupport::pwgFile({small, small})), format, "android");
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    ippDelete(resp);
  }
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 2u);
  for (const auto &event : did)
  {
    EXPECT_EQ(event.format, "application/pdf");
    EXPECT_EQ(event.content.rfind("%PDF", 0), 0u);
  }

  Bytes cut = testsupport::pwgFile({small, small});
  cut.pop_back();
  testsupport::PwgPage planar = small;
  // A colour order other than the default makes the second page planar, which is refused.
  planar.colorOrder = 1;
  testsupport::PwgPage huge = small;
  huge.width = 100000;
  huge.height = 140000;
  huge.data = testsupport::encodeWhite(140000);
  // The largest page, blank, coded with the rest-of-line-white code: 1,884 bytes.
  testsupport::PwgPage blank = small;
  blank.width = URF_MAX_SHORT_SIDE;
  blank.height = URF_MAX_LONG_SIDE;
  blank.data = testsupport::encodeWhite(URF_MAX_LONG_SIDE);
  const struct
  {
    const char *name;
    Bytes pwg;
    ipp_status_t status;
    const char *reason;
  } cases[] = {
      {"no page", testsupport::pwgFile({}), IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR,
       "document-format-error"},
      {"cut off in page 2", cut, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "document-format-error"},
      {"planar pixels", testsupport::pwgFile({small, planar}),
       IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR, "document-format-error"},
      {"a page of gigabytes in a few bytes", testsupport::pwgFile({small, huge}),
       IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "document-unprintable-error"},
      {"100 blank largest pages in 188 KB",
       testsupport::pwgFile(std::vector<testsupport::PwgPage>(100, blank)),
       IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, "document-unprintable-error"},
  };
  size_t aborted = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ipp_t *resp = print(text(c.pwg), "image/pwg-raster", "bomb");
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(ippGetStatusCode(resp), c.status) << ippErrorString(ippGetStatusCode(resp));
    EXPECT_EQ(int_attr(resp, "job-state"), IPP_JSTATE_ABORTED);
    EXPECT_EQ(str_attr(resp, "job-state-reasons"), c.reason);
    ippDelete(resp);
    ASSERT_TRUE(host.wait_events("abort", ++aborted));
    // The two PDFs converted earlier remain the only did events.
    EXPECT_EQ(host.events("did").size(), 2u);
  }
  std::vector<std::string> left = list_dir(host.spool);
  EXPECT_EQ(left.size(), 2u) << "only the two converted PDFs stay";
  ipp_t *resp = print(PDF, "application/pdf", "honest");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
}

// The fixed and the changing attributes of one Get-Printer-Attributes answer, by name.
std::map<std::string, std::vector<std::string>> printer_values(ipp_t *resp)
{
  // ippAttributeString joins a 1setOf into one comma-separated string, so one entry per name means
  // the attribute appeared once. Values are cut to fit 2048 bytes.
  std::map<std::string, std::vector<std::string>> values;
  for (ipp_attribute_t *a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
  {
    // libcups separates groups with unnamed attributes. Those and other groups are skipped.
    if (!ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_PRINTER)
      continue;
    char text[2048];
    ippAttributeString(a, text, sizeof(text));
    values[ippGetName(a)].push_back(text);
  }
  return values;
}

// A shared queue's state, as its host reports it, is what clients see: stopped, not accepting
// (new jobs refused), its reasons and supplies; whether all attributes or some are asked for.
// A printer without a report is idle and accepting, and a bounded report stays bounded.
TEST_F(IppOperations, QueueStateReachesTheAttributesAndRefusesNewJobs)
{
  // An empty list sends no requested-attributes, which asks for everything.
  const auto ask = [&](std::vector<const char *> names) {
    ipp_t *req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    if (!names.empty())
      ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    (int)names.size(), nullptr, names.data());
    ipp_t *resp = post(http, req, "/" + RP);
    auto values = printer_values(resp);
    ippDelete(resp);
    return values;
  };
  using Values = std::vector<std::string>;
  auto all = ask({});
  EXPECT_EQ(all["printer-is-accepting-jobs"], Values{"true"}) << "once, live";
  EXPECT_EQ(all["printer-state"], Values{"idle"});
  EXPECT_EQ(all["printer-state-reasons"], Values{"none"});
  // There are no supplies before any status report.
  EXPECT_EQ(all.count("printer-supply"), 0u);
  // The change-time attributes appear once each.
  EXPECT_EQ(all["printer-config-change-time"].size(), 1u);
  EXPECT_EQ(all["printer-config-change-date-time"].size(), 1u);
  EXPECT_EQ(all["printer-state-change-date-time"].size(), 1u);

  printer_status status;
  status.stopped = true;
  status.accepting = false;
  // "none" among other reasons is dropped from the answer.
  status.reasons = {"paused", "none", "media-empty-error"};
  status.message = "Out of paper";
  status.supplies = {
      "index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;level=7;"
      "colorantname=black;"};
  status.supply_descriptions = {"Black Toner"};
  // 1 when a printer of that name was found, 0 otherwise.
  EXPECT_EQ(set_printer_status(host.srv, "Office", status), 1);
  EXPECT_EQ(set_printer_status(host.srv, "No such printer", status), 0);

  // Both the "all" path and the named path must show the report.
  for (const bool everything : {true, false})
  {
    SCOPED_TRACE(everything ? "all" : "named");
    auto seen =
        everything ? ask({})
                   : ask({"printer-is-accepting-jobs", "printer-state", "printer-state-reasons",
                          "printer-state-message", "printer-supply", "printer-supply-description"});
    EXPECT_EQ(seen["printer-is-accepting-jobs"], Values{"false"});
    EXPECT_EQ(seen["printer-state"], Values{"stopped"});
    // "none" is dropped and the order of the others is kept.
    EXPECT_EQ(seen["printer-state-reasons"], Values{"paused,media-empty-error"});
    EXPECT_EQ(seen["printer-state-message"], Values{"Out of paper"});
    EXPECT_EQ(seen["printer-supply"].size(), 1u);
    EXPECT_EQ(seen["printer-supply-description"], Values{"Black Toner"});
  }
  // While the queue is not accepting, Print-Job, Create-Job and Validate-Job are all refused.
  for (const ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_CREATE_JOB, IPP_OP_VALIDATE_JOB})
  {
    ipp_t *req = request(op);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/pdf");
    ipp_t *resp = post(http, req, "/" + RP, op == IPP_OP_PRINT_JOB ? &PDF : nullptr);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) << ippOpString(op);
    ippDelete(resp);
  }
  EXPECT_TRUE(host.events("did").empty());

  // Bounds: reasons and supplies beyond theirs are dropped, a supply without a description too.
  printer_status flood;
  // 100 reasons and supplies, past the bounds, plus one supply without a description and one
  // 300-byte reason.
  for (int i = 0; i < 100; i++)
  {
    flood.reasons.push_back("other-" + std::to_string(i) + "-report");
    flood.supplies.push_back("index=" + std::to_string(i) + ";");
    flood.supply_descriptions.push_back("supply");
  }
  flood.supplies.push_back("no description");
  flood.reasons.push_back(std::string(300, 'x'));
  EXPECT_EQ(set_printer_status(host.srv, "Office", flood), 1);
  auto bounded = ask({"printer-state-reasons", "printer-supply", "printer-is-accepting-jobs"});
  ASSERT_EQ(bounded["printer-state-reasons"].size(), 1u);
  // N values join with N - 1 commas, so the count shows exactly PRINTER_STATUS_MAX_REASONS reasons
  // kept.
  EXPECT_EQ(std::count(bounded["printer-state-reasons"][0].begin(),
                       bounded["printer-state-reasons"][0].end(), ','),
            (long)PRINTER_STATUS_MAX_REASONS - 1);
  // flood sets neither stopped nor accepting, and the printer accepts again.
  EXPECT_EQ(bounded["printer-is-accepting-jobs"], Values{"true"});
  ipp_t *resp = print(PDF, "application/pdf", "accepted again");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
}

// Runs ipptool's Get-Printer-Attributes test against a printer URI; its report.
std::string ipptool_printer_attributes(const std::string &printer_uri)
{
  // -T 20 gives ipptool a 20 s time-out and -t asks for a test report. stderr is merged into the
  // report.
  std::string command = "ipptool -T 20 -t '" + printer_uri + "' get-printer-attributes.test 2>&1";
  std::string report;
  // When popen fails, the report stays empty and the PASS check below fails.
  if (FILE *tool = popen(command.c_str(), "r"))
  {
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), tool)) > 0)
      report.append(block, n);
    pclose(tool);
  }
  return report;
}

// The reasons a queue reports reach clients only as IPP keywords (RFC 8011 5.1.4: US-ASCII, a
// lowercase letter first, then lowercase letters, digits, '-', '_' or '.', at most 255 bytes):
// capital letters are made small, every other reason that is no keyword is dropped (a remote
// printer behind a driverless queue may report anything). ipptool finds the answer valid.
TEST_F(IppOperations, QueueReasonsReachClientsOnlyAsKeywords)
{
  const struct
  {
    // shown is what clients see. Rejected spellings and later duplicates give "".
    std::string reported;
    std::string shown; // "" when dropped
  } rows[] = {
      {"media-empty-error", "media-empty-error"},
      {"com.example.tray_3-jam", "com.example.tray_3-jam"},
      {"Toner-Low-Warning", "toner-low-warning"},
      {"toner low", ""},
      {"marker-supply-l\xC3\xB6w-warning", ""},
      {"caf\xE9", ""},
      {"-other", ""},
      {"1-tray-missing", ""},
      {"door\topen", ""},
      {"paper/jam", ""},
      {std::string(PRINTER_STATUS_KEYWORD_MAX, 'k'), std::string(PRINTER_STATUS_KEYWORD_MAX, 'k')},
      {std::string(PRINTER_STATUS_KEYWORD_MAX + 1, 'k'), ""},
      {"media-empty-error", ""}, // once is enough
  };
  printer_status status;
  std::string expected;
  // expected is the comma-joined list of shown values in report order, the form printer_values
  // gives.
  for (const auto &row : rows)
  {
    status.reasons.push_back(row.reported);
    if (!row.shown.empty())
      expected += (expected.empty() ? "" : ",") + row.shown;
  }
  EXPECT_EQ(set_printer_status(host.srv, "Office", status), 1);

  ipp_t *req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state-reasons");
  ipp_t *resp = post(http, req, "/" + RP);
  EXPECT_EQ(printer_values(resp)["printer-state-reasons"], std::vector<std::string>{expected});
  ippDelete(resp);

  std::string report = ipptool_printer_attributes(uri);
  // ipptool must report no bad keyword and must pass.
  EXPECT_EQ(report.find("Bad keyword"), std::string::npos) << report;
  EXPECT_NE(report.find("[PASS]"), std::string::npos) << report;

  // Nothing valid left: "none".
  printer_status junk;
  // Neither value survives, so the answer falls back to "none".
  junk.reasons = {"out of paper", "\xFF\xFE"};
  EXPECT_EQ(set_printer_status(host.srv, "Office", junk), 1);
  req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state-reasons");
  resp = post(http, req, "/" + RP);
  EXPECT_EQ(printer_values(resp)["printer-state-reasons"], std::vector<std::string>{"none"});
  ippDelete(resp);
}

// Identify-Printer is answered and tells the host which printer to show (identify-actions
// "display").
TEST_F(IppOperations, IdentifyPrinterTellsTheHost)
{
  // Static, because the callback is a capture-free lambda turned into a plain function pointer.
  static std::atomic<dnsservice *> identified{nullptr};
  identified = nullptr;
  host.srv->did_identify_printer = [](void *, dnsservice *p) { identified = p; };
  ipp_t *resp = post(http, request(IPP_OP_IDENTIFY_PRINTER), "/" + RP);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  EXPECT_EQ(identified.load(), printer);
  // Cleared so the callback is not called after this test.
  host.srv->did_identify_printer = nullptr;
}

// Get-Jobs with job-ids answers those jobs only, in any state unless which-jobs says.
TEST_F(IppOperations, GetJobsWithJobIds)
{
  std::vector<int> ids;
  for (int i = 0; i < 4; i++)
  {
    ipp_t *resp = print(PDF, "application/pdf", "j");
    ids.push_back(int_attr(resp, "job-id"));
    ippDelete(resp);
  }
  // Sorted, so the check does not depend on the answer's order.
  const auto listed = [&](std::vector<int> wanted, const char *which) {
    ipp_t *req = request(IPP_OP_GET_JOBS);
    ippAddIntegers(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids", (int)wanted.size(),
                   wanted.data());
    if (which)
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    ipp_t *resp = post(http, req, "/" + RP);
    std::vector<int> got;
    for (ipp_attribute_t *a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(resp, "job-id", IPP_TAG_INTEGER))
      got.push_back(ippGetInteger(a, 0));
    ippDelete(resp);
    std::sort(got.begin(), got.end());
    return got;
  };
  // 999 does not exist and is left out. Without which-jobs, completed jobs are listed too.
  EXPECT_EQ(listed({ids[3], ids[1], 999}, nullptr), (std::vector<int>{ids[1], ids[3]}));
  // which-jobs still filters: a completed job is not among the not-completed ones.
  EXPECT_EQ(listed({ids[0]}, "not-completed"), std::vector<int>{});
  EXPECT_EQ(listed({ids[2]}, "completed"), std::vector<int>{ids[2]});
}

// Cancel-Job stops a conversion in progress: the printer is free again long before the
// document could have been converted, and nothing is handed over or left behind.
TEST_F(IppOperations, CancelJobStopsARunningConversion)
{
  // 600 blank letter pages at 300 dpi as libcups codes them: about 15 GB of pixels from
  // 650 KB, within the pixels a byte may buy.
  testsupport::UrfPage page;
  page.width = 2550;
  page.height = 3300;
  page.dpi = 300;
  // encodeWhiteRuns codes the blank page cheaply: 600 pages come from about 650 KB.
  page.data = testsupport::encodeWhiteRuns(2550, 3300, 3);
  testsupport::Bytes urf = testsupport::urfFile(0, std::vector<testsupport::UrfPage>(600, page));
  int id = create();
  // The answer comes while the conversion is still running.
  ippDelete(send_document(id, std::string(urf.begin(), urf.end()), "image/urf"));
  // Wait for the conversion's first bitmap, so that the cancel reaches a running conversion.
  bool converting = false;
  // Up to 3000 × 10 ms for the first .Temp_Page_ file to appear in the spool.
  for (int i = 0; i < 3000 && !converting; i++)
  {
    for (const std::string &name : list_dir(host.spool))
      converting = converting || name.rfind(".Temp_Page_", 0) == 0;
    if (!converting)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(converting);
  expect_answer(post(http, job_request(IPP_OP_CANCEL_JOB, id), "/" + RP), IPP_STATUS_OK,
                "Return Successful OK");
  // The conversion stops and removes its files (bounded wait: converting the whole
  // document would take minutes).
  bool stopped = false;
  // Up to 600 × 100 ms for the spool to empty.
  for (int i = 0; i < 600 && !stopped; i++)
  {
    stopped = list_dir(host.spool).empty();
    if (!stopped)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped) << "the canceled conversion still runs";
  EXPECT_EQ(job_state(id), IPP_JSTATE_CANCELED);
  ipp_t *resp = print(PDF, "application/pdf", "next");
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 1u) << "the canceled job is not handed over";
  // The only did event belongs to the next job.
  EXPECT_EQ(did[0].name, "next");
}

TEST(IppRegistered, PrinterRegisteredOverDnssdTakesJobs)
{
  if (!velmora::test::dnssdDaemonAnswers())
    GTEST_SKIP() << "no DNS-SD daemon";
  test_host host;
  ASSERT_NE(host.srv, nullptr);
  // The process id keeps the service name apart from other runs on the network.
  std::string name = "Velmora Jobs " + std::to_string(getpid());
  ASSERT_EQ(register_dnsservice(host.srv, name.c_str(), "0d7b4c1e-2f3a-4b5c-8d9e-0a1b2c3d4e5f",
                                "ipp/print/registered", "Desk", "Velmora", "Model", "icon", 1, 1, 2,
                                "_ipp._tcp,_universal"),
            1);
  http_t *http = host.connect();
  ipp_t *req = new_request(IPP_OP_PRINT_JOB, host.printer_uri("ipp/print/registered"));
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ipp_t *resp = post(http, req, "/ipp/print/registered", &PDF);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  httpClose(http);
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 1u);
  // Events name the printer by its registered service name.
  EXPECT_EQ(did[0].printer_name, name);
  EXPECT_EQ(remove_dnsservice_for_name(host.srv, name.c_str()), 1);
}

TEST(JobFiles, SpoolPathsAndNames)
{
  char path[SPOOL_PATH_MAX];
  // The format is matched without regard to case, and a trailing '/' on the folder is not doubled.
  make_spool_path(path, sizeof(path), "IMAGE/JPEG", "/spool/", "a");
  EXPECT_STREQ(path, "/spool/a.jpg");
  // make_spool_path names pwg-raster files .prn, while spool_extension with 1 gives ras.
  // text/plain with 0 falls back to prn.
  make_spool_path(path, sizeof(path), "image/pwg-raster", "/spool", "a");
  EXPECT_STREQ(path, "/spool/a.prn");
  EXPECT_STREQ(spool_extension("image/pwg-raster", 1), "ras");
  EXPECT_STREQ(spool_extension("application/vnd.cups-postscript", 1), "ps");
  EXPECT_STREQ(spool_extension("text/plain", 0), "prn");

  // ':' and the newline are removed. Tab, quote, '*', '/', '<', '>', '?', backslash and '|' each
  // become '_'.
  char name[] = "a:b\nc\td\"e*f/g<h>i?j\\k|l";
  replace_illegal_filename_chars(name);
  EXPECT_STREQ(name, "abc_d_e_f_g_h_i_j_k_l");

  EXPECT_TRUE(utf8_is_valid("Gr\xC3\xBC\xC3\x9F"
                            "e \xF0\x9F\x96\xA8"));
  EXPECT_FALSE(utf8_is_valid("Latin-1 \xFC"));
  EXPECT_FALSE(utf8_is_valid("\xED\xA0\x80")); // a surrogate
  // A path that is not valid UTF-8 counts as absent and is never opened.
  EXPECT_FALSE(spool_file_exists("/tmp/\xFF"));
  EXPECT_EQ(spool_file_open("/tmp/\xFF", "wb"), nullptr);
}

TEST_F(IppOperations, Utf8JobNamesAndLongNames)
{
  ippDelete(print(PDF, "application/pdf", "Rechnung M\xC3\xA4rz"));
  std::string long_name(126, 'a');
  // 126 + 4 = 130 bytes. A cut at 127 bytes would split the first two-byte character, so the name
  // drops back to 126 bytes.
  long_name += "\xC3\xA4\xC3\xA4"; // crosses the 127-byte limit inside a character
  ippDelete(print(PDF, "application/pdf", long_name.c_str()));
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 2u);
  EXPECT_EQ(did[0].filename, host.spool + "/Rechnung M\xC3\xA4rz.pdf");
  EXPECT_EQ(did[1].name, std::string(126, 'a'));
  EXPECT_TRUE(did[1].file_exists);
}

} // namespace

namespace {

// A document that Send-Document rejects is not left in the spool folder: the host is told
// (and can still see the file then), and the file goes once it has been told.
TEST_F(IppOperations, RejectedSendDocumentLeavesNoFile)
{
  for (const char *bad : {"not a PDF at all", ""})
  {
    SCOPED_TRACE(bad);
    // Counts the earlier abort events, so each round waits for its own.
    size_t aborts = host.events("abort").size();
    int id = create();
    ipp_t *resp = send_document(id, bad, "application/pdf");
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR);
    ippDelete(resp);
    ASSERT_TRUE(host.wait_events("abort", aborts + 1));
    job_event event = host.events("abort").back();
    EXPECT_EQ(event.id, id);
    // The file still exists when the host is told; it is gone afterwards.
    EXPECT_TRUE(event.file_exists);
    EXPECT_EQ(job_state(id), IPP_JSTATE_ABORTED);
    EXPECT_TRUE(list_dir(host.spool).empty());
  }
}

} // namespace

namespace {

// Jobs dropped by the history limit while other connections look them up, cancel them and
// list them; then the printer is removed while those connections are still bound to it and
// keep asking. Every answer is a clean one (run under the sanitizers, this is where a job or
// printer freed too early shows).
TEST_F(IppOperations, JobsAndPrinterGoWhileOtherConnectionsUseThem)
{
  std::atomic<bool> done{false};
  std::atomic<int> newest{0};
  std::atomic<int> answers{0};
  // Each reader has its own connection and, until done, cycles through Cancel-Job,
  // Get-Job-Attributes and Get-Jobs.
  auto reader = [&](int seed) {
    http_t *own = host.connect();
    ASSERT_NE(own, nullptr);
    for (int round = 0; !done && round < 100000; round++)
    {
      // Aims at ids just below the newest. Every third round also reaches JOB_HISTORY_MAX further
      // back, into dropped jobs. Example: newest 60, round 3, seed 0 gives 60 - 3 -
      // JOB_HISTORY_MAX.
      int id = newest - (round + seed) % 8 - (round % 3 == 0 ? JOB_HISTORY_MAX : 0);
      ipp_op_t op = round % 3 == 0   ? IPP_OP_CANCEL_JOB
                    : round % 3 == 1 ? IPP_OP_GET_JOB_ATTRIBUTES
                                     : IPP_OP_GET_JOBS;
      ipp_t *req = request(op);
      // Ids at or below zero fall back to 1.
      if (op != IPP_OP_GET_JOBS)
        ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id > 0 ? id : 1);
      else
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
      ipp_t *resp = post(own, req, "/" + RP);
      // A null answer is not counted. The test only requires that some answers came back.
      if (resp)
        answers++;
      ippDelete(resp);
    }
    httpClose(own);
  };
  std::vector<std::thread> readers;
  for (int seed = 0; seed < 2; seed++)
    readers.emplace_back(reader, seed);

  // 40 more jobs than the history keeps, so older ones are dropped while the readers ask for them.
  for (int i = 0; i < JOB_HISTORY_MAX + 40; i++)
  {
    int id = create();
    newest = id;
    ippDelete(post(http, job_request(IPP_OP_CANCEL_JOB, id), "/" + RP));
  }
  // A job in its hand-over when its printer goes.
  std::atomic<bool> release{false};
  // Holds the last job in its hand-over for up to 500 × 10 ms.
  host.on_did = [&](job *) {
    for (int i = 0; i < 500 && !release; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  int last = create();
  ippDelete(send_document(last, PDF, "application/pdf"));
  // Removes the printer while the last job is still being handed over and the readers are still
  // using it.
  EXPECT_EQ(remove_dnsservice_for_name(host.srv, "Office"), 1);
  // Gives the readers time to send requests against the removed printer before the hand-over ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  ASSERT_TRUE(host.wait_events("did", 1));
  // Readers stop only once the hand-over has finished.
  done = true;
  for (std::thread &t : readers)
    t.join();
  EXPECT_GT(answers.load(), 0);
  // With the printer gone, the job is not found.
  ipp_t *resp = post(http, job_request(IPP_OP_GET_JOB_ATTRIBUTES, last), "/" + RP);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_NOT_FOUND);
  ippDelete(resp);
}

} // namespace

namespace {

// A document server that announces more than it sends and then closes: what arrived is not
// the document, so the job fails and no file stays.
TEST_F(IppOperations, PrintUriOfACutOffDownloadFails)
{
  host.srv->fetch.allow_loopback = true;
  // Announces four times the PDF's length, then closes after sending only the PDF.
  document_server docs(PDF, PDF.size() * 4);
  std::string doc_uri = "http://127.0.0.1:" + std::to_string(docs.port) + "/doc.pdf";
  ipp_t *req = request(IPP_OP_PRINT_URI);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "cut");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "document-uri", nullptr, doc_uri.c_str());
  ipp_t *resp = post(http, req, "/" + RP);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_ACCESS) << status_message(resp);
  ippDelete(resp);
  EXPECT_TRUE(host.events("did").empty());
  EXPECT_TRUE(list_dir(host.spool).empty());
}

// Addresses only this PC can reach are refused before any connection is made, however the
// URI spells them, with the same answer as any other failure; the printer stays free.
TEST_F(IppOperations, PrintUriRefusesAddressesOnlyThisHostReaches)
{
  // allow_loopback keeps its default here, so loopback forms are refused as well.
  document_server docs(PDF);
  const std::string port = std::to_string(docs.port);
  // The same local destinations spelled in several ways, numeric and mapped forms included.
  std::vector<std::string> uris = {
      "http://127.0.0.1:" + port + "/doc.pdf",
      "http://127.9.8.7:" + port + "/doc.pdf",
      "http://[::1]:" + port + "/doc.pdf",
      "http://localhost:" + port + "/doc.pdf",
      "http://[::ffff:127.0.0.1]:" + port + "/doc.pdf",
      "http://0.0.0.0:" + port + "/doc.pdf",
      "http://2130706433:" + port + "/doc.pdf",
      "http://0x7f000001:" + port + "/doc.pdf",
      "http://169.254.169.254/latest/meta-data",
      "http://[fe80::1]/doc.pdf",
      "http://224.0.0.251/doc.pdf",
      "http://[ff02::fb]/doc.pdf",
      "http://255.255.255.255/doc.pdf",
      "http://%2Frun%2Fcups%2Fcups.sock/doc.pdf",
  };
  // This host's own network addresses, when it has any besides loopback.
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs *i = list; i; i = i->ifa_next)
  {
    // Skips entries without an address and loopback interfaces.
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                sizeof(text));
    else if (i->ifa_addr->sa_family == AF_INET6)
    {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text,
                sizeof(text));
      if (!strncmp(text, "fe80", 4))
        continue; // link-local: refused as such above
      // IPv6 literals go in brackets in the URI.
      uris.push_back("http://[" + std::string(text) + "]:" + port + "/doc.pdf");
      continue;
    }
    else
      continue;
    uris.push_back("http://" + std::string(text) + ":" + port + "/doc.pdf");
  }
  freeifaddrs(list);

  for (const std::string &doc_uri : uris)
  {
    SCOPED_TRACE(doc_uri);
    ipp_t *resp = fetch_document(doc_uri);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_ACCESS);
    EXPECT_EQ(status_message(resp), URI_FETCH_ERROR_TEXT);
    ippDelete(resp);
  }
  // No connection reached the document server: addresses are refused before any connection is
  // made.
  EXPECT_EQ(docs.connections.load(), 0);
  EXPECT_TRUE(host.events("did").empty());
  EXPECT_TRUE(list_dir(host.spool).empty());
  ipp_t *resp = print(PDF);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
}

// Request paths, job names and attribute values from a client reach the log with their
// control characters escaped: every line of the log is an entry the service wrote.
TEST_F(IppOperations, ClientTextsCannotForgeLogLines)
{
  // A folder of this test's own: a fixed name would be shared with other runs.
  char log_dir[] = "/tmp/velmora-log-XXXXXX";
  ASSERT_NE(mkdtemp(log_dir), nullptr);
  const std::string log_path = std::string(log_dir) + "/client-texts.log";
  // Switches logging to a fresh file for this test.
  log_close();
  log_start(log_path.c_str());
  // Unescaped, the CR LF would start a new line shaped like a log entry.
  const std::string forged = "\r\n[M_ERROR] [2026-01-01 00:00:00]:forged";
  ipp_t *req = request(IPP_OP_PRINT_JOB);
  // Placed in the user name and in the job name, the job name with an extra CR first.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               ("user" + forged).c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
               ("job\r" + forged).c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  ipp_t *resp = post(http, req, "/" + RP, &PDF);
  EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
  ippDelete(resp);
  // A request path with encoded line breaks, and one sent raw.
  for (const char *line : {"GET /%0D%0A[M_ERROR]%20forged HTTP/1.1\r\n", "GET /a\rb HTTP/1.1\r\n"})
  {
    // Raw sockets, because these request lines hold bytes an HTTP client would encode or refuse.
    int fd = velmora::test::connectLoopback(host.srv->port, AF_INET);
    ASSERT_GE(fd, 0);
    std::string bytes = std::string(line) + "Host: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    // Half-close, then drain, so the service has handled the request before the socket closes.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (recv(fd, buffer, sizeof(buffer), 0) > 0)
      ;
    close(fd);
  }
  // Connection and job threads log until they end: a line written after the close would open
  // the file again (with a second byte-order mark). Wait for them, boundedly.
  for (int i = 0; i < 500; i++)
  {
    // The thread count is read under threads_lock.
    pthread_mutex_lock(&host.srv->threads_lock);
    int threads = host.srv->threads;
    pthread_mutex_unlock(&host.srv->threads_lock);
    if (threads == 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_close();
  std::ifstream in(log_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The rest of the run logs to /dev/null.
  log_start("/dev/null");
  std::remove(log_path.c_str());
  rmdir(log_dir);
  // The log starts with a byte-order mark.
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(text.find("\\x0D\\x0A[M_ERROR] [2026-01-01 00:00:00]:forged"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // substr(3) skips the mark. Each line must be an entry starting with "[M_", and none may be the
  // forged one.
  std::istringstream lines(text.substr(3));
  int count = 0;
  for (std::string l; std::getline(lines, l); count++)
  {
    EXPECT_TRUE(l.rfind("[M_", 0) == 0) << l;
    EXPECT_NE(l.rfind("[M_ERROR] [2026-01-01", 0), 0u) << l;
  }
  // More than ten lines, so a nearly empty log cannot pass the line checks.
  EXPECT_GT(count, 10);
}

// The address check on its own, for addresses no test may send traffic to.
TEST(UriFetchAddresses, RefusesWhatOnlyThisHostReaches)
{
  struct row
  {
    const char *address;
    bool refused;          // loopback not allowed
    bool refused_loopback; // loopback allowed (the tests' setting)
  };
  // Only loopback addresses differ between the two columns; everything else is refused in both or
  // in neither.
  const row rows[] = {
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"::", true, true},
      {"169.254.169.254", true, true},
      {"::ffff:169.254.1.1", true, true},
      {"fe80::1", true, true},
      {"fec0::1", true, true},
      {"224.0.0.251", true, true},
      {"239.255.255.250", true, true},
      {"ff02::fb", true, true},
      {"ff05::1:3", true, true},
      {"255.255.255.255", true, true},
      {"::7f00:1", true, true},
      {"192.0.2.10", false, false},
      {"198.51.100.7", false, false},
      {"2001:db8::5", false, false},
      {"::ffff:203.0.113.9", false, false},
      {"10.1.2.3", false, false},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.address);
    sockaddr_storage storage{};
    sockaddr *addr = reinterpret_cast<sockaddr *>(&storage);
    // A colon marks an IPv6 literal.
    if (strchr(r.address, ':'))
    {
      storage.ss_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, r.address, &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr),
                1);
    }
    else
    {
      storage.ss_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, r.address, &reinterpret_cast<sockaddr_in *>(addr)->sin_addr), 1);
    }
    EXPECT_EQ(uri_fetch_address_refused(addr, false), r.refused ? 1 : 0);
    EXPECT_EQ(uri_fetch_address_refused(addr, true), r.refused_loopback ? 1 : 0);
  }
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  // A non-IP family and a null address are both refused.
  EXPECT_EQ(uri_fetch_address_refused(&unix_address, true), 1);
  EXPECT_EQ(uri_fetch_address_refused(nullptr, true), 1);
}

// Documents beyond the size bound, however they are framed, and answers that trickle past the
// time bound fail the job; no file stays and the printer takes the next job.
TEST_F(IppOperations, PrintUriBoundsSizeAndTime)
{
  host.srv->fetch.allow_loopback = true;
  host.srv->fetch.max_bytes = 1000;
  host.srv->fetch.timeout_ms = 1500;
  // big is one byte over max_bytes. fits is PDF padded with spaces to exactly 1000 bytes.
  const std::string big(1001, 'x'), fits = PDF + std::string(1000 - PDF.size(), ' ');
  struct row
  {
    const char *what;
    std::string body;
    answer_style style;
    bool stored;
  };
  const row rows[] = {
      {"announced too large", big, answer_style::length, false},
      {"chunked too large", big, answer_style::chunked, false},
      {"unannounced too large", big, answer_style::close, false},
      {"trickled head", fits, answer_style::trickle_head, false},
      {"trickled body", fits, answer_style::trickle_body, false},
      {"largest allowed, announced", fits, answer_style::length, true},
      {"largest allowed, chunked", fits, answer_style::chunked, true},
  };
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.what);
    // announced is left at its default, so the length style announces the real size and big is
    // refused on its 1001 bytes.
    document_server docs(r.body, std::string::npos, r.style);
    ipp_t *resp = fetch_document("http://127.0.0.1:" + std::to_string(docs.port) + "/doc.pdf");
    if (r.stored)
    {
      EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK) << status_message(resp);
    }
    else
    {
      EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_ERROR_DOCUMENT_ACCESS);
      EXPECT_EQ(status_message(resp), URI_FETCH_ERROR_TEXT);
      // A failed fetch answers without any job-state attribute.
      EXPECT_EQ(int_attr(resp, "job-state"), -1);
    }
    ippDelete(resp);
  }
  auto did = host.events("did");
  // Only the two fitting rows were stored, each with exactly the fits bytes.
  ASSERT_EQ(did.size(), 2u);
  for (const job_event &e : did)
    EXPECT_EQ(e.content, fits);
  EXPECT_EQ(list_dir(host.spool).size(), 2u);
}

} // namespace

namespace {

// Job and document names that look like paths stay file names inside the spool folder, for
// Print-Job and for Send-Document.
TEST_F(IppOperations, PathLikeJobNamesStayInTheSpoolFolder)
{
  const char *names[] = {"../../escape", "/tmp/absolute", "..\\..\\windows", "..", ".",
                         "a/../../b"};
  for (const char *name : names)
  {
    SCOPED_TRACE(name);
    ipp_t *resp = print(PDF, "application/pdf", name);
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    ippDelete(resp);

    ipp_t *req = request(IPP_OP_CREATE_JOB);
    // document-name on Create-Job names the file Send-Document stores.
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, name);
    resp = post(http, req, "/" + RP);
    int id = int_attr(resp, "job-id");
    ippDelete(resp);
    resp = send_document(id, PDF, "application/pdf");
    EXPECT_EQ(ippGetStatusCode(resp), IPP_STATUS_OK);
    ippDelete(resp);
    // Waits for completion, so the next Create-Job is not refused as busy.
    ASSERT_TRUE(wait_state(id, IPP_JSTATE_COMPLETED));
  }
  auto did = host.events("did");
  ASSERT_EQ(did.size(), 2 * std::size(names));
  for (const job_event &e : did)
  {
    // Strips the spool prefix when present; any other path is kept whole, so its '/' fails the
    // check.
    std::string file = e.filename.substr(0, host.spool.size() + 1) == host.spool + "/"
                           ? e.filename.substr(host.spool.size() + 1)
                           : e.filename;
    EXPECT_EQ(file.find('/'), std::string::npos) << e.filename;
    EXPECT_NE(file.substr(0, 3), "../") << e.filename;
    EXPECT_TRUE(e.file_exists) << e.filename;
  }
  // No file named after "escape" reached the spool's parent folder.
  std::string parent = host.spool.substr(0, host.spool.rfind('/'));
  for (const std::string &f : list_dir(parent))
    EXPECT_EQ(f.find("escape"), std::string::npos) << f;
  // The absolute name did not create /tmp/absolute.pdf.
  EXPECT_EQ(access("/tmp/absolute.pdf", F_OK), -1);
}

} // namespace
