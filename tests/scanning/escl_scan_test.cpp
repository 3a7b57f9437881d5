// Scanning through the service: SANE's test backend (a private configuration that enables it
// alone) shared over eSCL on a loopback port, scanned from with sane-airscan's scanimage (the
// eSCL client of Linux desktops, with a private configuration that names this scanner and
// discovers nothing) and with raw HTTP for what a well-behaved client never sends.
#include "scanning/escl_scanners.h"
#include "scanning/sane_device.h"
#include "service/http/http_exchange.h"
#include "service/ipp_service.h"

#include "tests/support/documents.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a job's client may stay silent in these tests before the job is cancelled.
constexpr auto kIdleTimeout = 3s;

// What an answer brought.
struct Answer
{
  int status = 0;
  std::string location;
  std::string type;
  std::string body;
};

// One HTTP request to the scanner on loopback through libcups' client (over TLS with tls).
Answer request(unsigned port, const char *method, const std::string &path,
               const std::string &body = "", const char *type = "text/xml", bool tls = false)
{
  Answer answer;
  http_t *http =
      httpConnect2("127.0.0.1", int(port), nullptr, AF_INET,
                   tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http)
    return answer;
  httpClearFields(http);
  if (!body.empty())
  {
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, type);
    httpSetLength(http, body.size());
  }
  std::string m = method;
  int started = m == "POST"     ? httpPost(http, path.c_str())
                : m == "DELETE" ? httpDelete(http, path.c_str())
                : m == "HEAD"   ? httpHead(http, path.c_str())
                                : httpGet(http, path.c_str());
  bool sent = started == 0 &&
              (body.empty() || httpWrite2(http, body.data(), body.size()) == ssize_t(body.size()));
  if (sent)
  {
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE)
    {}
    answer.status = int(status);
    answer.location = httpGetField(http, HTTP_FIELD_LOCATION);
    answer.type = httpGetField(http, HTTP_FIELD_CONTENT_TYPE);
    char buffer[65536];
    ssize_t n;
    while ((n = httpRead2(http, buffer, sizeof(buffer))) > 0)
      answer.body.append(buffer, size_t(n));
  }
  httpClose(http);
  return answer;
}

// One HTTP request from another loopback address (source, "127.0.0.2", ...): another client
// to the server. Reads the answer until the server closes.
Answer requestFrom(const char *source, unsigned port, const char *method, const std::string &path)
{
  Answer answer;
  int fd = velmora::test::connectLoopbackFrom(port, source);
  if (fd < 0)
    return answer;
  std::string text = std::string(method) + " " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n\r\n";
  std::string got;
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()))
  {
    char buffer[65536];
    timeval wait = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
      got.append(buffer, size_t(n));
  }
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) == 0)
    answer.status = std::atoi(got.c_str() + 9);
  size_t body = got.find("\r\n\r\n");
  if (body != std::string::npos)
    answer.body = got.substr(body + 4);
  return answer;
}

std::string scanSettings(const std::string &source, const std::string &mode, int dpi,
                         const std::string &format, int width = 300, int height = 300)
{
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
         "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
         "</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:Width>" +
         std::to_string(width) + "</pwg:Width><pwg:Height>" + std::to_string(height) +
         "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>" + source +
         "</pwg:InputSource><scan:ColorMode>" + mode + "</scan:ColorMode><scan:XResolution>" +
         std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
         "</scan:YResolution><scan:DocumentFormatExt>" + format +
         "</scan:DocumentFormatExt></scan:ScanSettings>";
}

// The path of a job's Location ("http://127.0.0.1:p/eSCL/ScanJobs/x" -> "/eSCL/ScanJobs/x").
std::string jobPath(const std::string &location)
{
  size_t at = location.find("/eSCL/");
  return at == std::string::npos ? std::string() : location.substr(at);
}

// Width, height and type ("P5" grey, "P6" colour) of a binary PNM file.
struct Pnm
{
  std::string type;
  int width = 0, height = 0;
};
Pnm readPnm(const fs::path &path)
{
  Pnm pnm;
  std::ifstream in(path, std::ios::binary);
  in >> pnm.type;
  std::string token;
  while (in >> token && token[0] == '#')
    std::getline(in, token);
  pnm.width = std::atoi(token.c_str());
  in >> pnm.height;
  return pnm;
}

class EsclScan : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir = new fs::path(testsupport::makeTempDir("escl-scan"));
    // The scanner side: SANE's test backend alone, 10 pages in its feeder, A4 fits.
    fs::create_directories(*dir / "sane");
    testsupport::writeText(*dir / "sane" / "dll.conf", "test\n");
    testsupport::writeText(*dir / "sane" / "test.conf", "number_of_devices 1\ngeometry_max 300.0\n"
                                                        "test-picture \"Color pattern\"\n");
    setenv("SANE_CONFIG_DIR", (*dir / "sane").c_str(), 1);
    library = new SaneLibrary;
    scanners = new EsclScanners(*library, kIdleTimeout);
    scanners->setScanners(
        {{"test:0", "Velmora Test Scanner", "5c9b1d2e-7a41-4f0e-9d3b-2b8c1e0f6a11"}});
    for (int attempt = 0; attempt < 10 && !srv; attempt++)
      srv = create_server(nullptr, "My Host", dir->c_str(), "application/pdf",
                          velmora::test::freePort());
    ASSERT_NE(srv, nullptr);
    // Clients may also come over TLS (a job then belongs to its TLS connections only).
    fs::create_directories(*dir / "tls");
    ASSERT_TRUE(server_use_tls(srv, (*dir / "tls").c_str()));
    // What the core's router does for /eSCL: the path below it goes to the scanners.
    server_set_http_handler(
        srv,
        [](void *data, client *c) {
          const char *path = client_path(c);
          if (strncmp(path, "/eSCL", 5) || (path[5] && path[5] != '/'))
            return HTTP_HANDLER_DECLINED;
          return static_cast<EsclScanners *>(data)->handle(c, path + 5);
        },
        scanners);
    loop = new std::thread([] { run_server(srv); });
    port = srv->port;
    // The client side: sane-airscan alone, with this scanner configured and discovery off.
    fs::create_directories(*dir / "client");
    testsupport::writeText(*dir / "client" / "dll.conf", "airscan\n");
    testsupport::writeText(*dir / "client" / "airscan.conf",
                           "[devices]\n\"Velmora\" = http://127.0.0.1:" + std::to_string(port) +
                               "/eSCL/, eSCL\n[options]\ndiscovery = disable\n"
                               "ws-discovery = off\n");
  }
  static void TearDownTestSuite()
  {
    if (srv)
    {
      stop_server(srv);
      loop->join();
      delete loop;
      empty_jobs(srv);
      delete_server(srv);
      srv = nullptr;
    }
    delete scanners;
    // The SANE library stays initialised: sane_exit unloads the backends, and the sanitizer
    // could then no longer name the allocations they keep for the process's life.
    fs::remove_all(*dir);
    delete dir;
  }

  // scanimage through sane-airscan with the given options: its exit status.
  int scanimage(const std::vector<std::string> &options, const fs::path &output)
  {
    std::vector<std::string> argv = {"/usr/bin/scanimage", "-d", "airscan:e0:Velmora"};
    argv.insert(argv.end(), options.begin(), options.end());
    return testsupport::runProgram(argv, {{"SANE_CONFIG_DIR", (*dir / "client").string()}}, "",
                                   output.string(), (*dir / "scanimage.err").string(), 120);
  }

  std::string scanimageErrors()
  {
    testsupport::Bytes bytes = testsupport::readFile(*dir / "scanimage.err");
    return std::string(bytes.begin(), bytes.end());
  }

  // Waits until the scanner takes a new job again (no job holds it), at most timeout.
  bool waitIdle(std::chrono::milliseconds timeout)
  {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
      Answer status = request(port, "GET", "/eSCL/ScannerStatus");
      if (status.body.find("<pwg:State>Idle</pwg:State>") != std::string::npos)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static fs::path *dir;
  static SaneLibrary *library;
  static EsclScanners *scanners;
  static server *srv;
  static std::thread *loop;
  static unsigned port;
};

fs::path *EsclScan::dir = nullptr;
SaneLibrary *EsclScan::library = nullptr;
EsclScanners *EsclScan::scanners = nullptr;
server *EsclScan::srv = nullptr;
std::thread *EsclScan::loop = nullptr;
unsigned EsclScan::port = 0;

TEST_F(EsclScan, ScanimageScansAColourAndAGreyPageAt300DpiFromThePlaten)
{
  struct Case
  {
    const char *mode;
    const char *pnmType;
  } cases[] = {{"Color", "P6"}, {"Gray", "P5"}};
  for (const Case &c : cases)
  {
    fs::path out = *dir / (std::string("page-") + c.mode + ".pnm");
    ASSERT_EQ(scanimage({"--source", "Flatbed", "--mode", c.mode, "--resolution", "300", "-l", "0",
                         "-t", "0", "-x", "100", "-y", "150", "--format=pnm"},
                        out),
              0)
        << scanimageErrors();
    Pnm pnm = readPnm(out);
    EXPECT_EQ(pnm.type, c.pnmType) << c.mode;
    // 100 mm by 150 mm at 300 dpi, within a pixel of rounding to three-hundredths of an inch.
    EXPECT_NEAR(pnm.width, 1181, 2) << c.mode;
    EXPECT_NEAR(pnm.height, 1772, 2) << c.mode;
    ASSERT_TRUE(waitIdle(5s));
  }
}

TEST_F(EsclScan, ScanimageScansEveryPageOfTheFeeder)
{
  // The test backend's feeder holds 10 pages.
  fs::path pages = *dir / "feeder";
  fs::create_directories(pages);
  ASSERT_EQ(scanimage({"--source", "ADF", "--mode", "Gray", "--resolution", "75", "-x", "50", "-y",
                       "50", "--format=pnm", "--batch=" + (pages / "p%d.pnm").string()},
                      *dir / "feeder.out"),
            0)
      << scanimageErrors();
  std::vector<std::string> files = testsupport::listDir(pages);
  EXPECT_EQ(files.size(), 10u);
  for (const std::string &file : files)
  {
    Pnm pnm = readPnm(pages / file);
    EXPECT_EQ(pnm.type, "P5") << file;
    EXPECT_NEAR(pnm.width, 148, 2) << file;
  }
  EXPECT_TRUE(waitIdle(5s));
}

TEST_F(EsclScan, PdfOfTheFeederIsOneDocumentAndJpegIsOnePagePerCall)
{
  // PDF from the feeder: one document with every page, then no more documents.
  Answer job = request(port, "POST", "/eSCL/ScanJobs",
                       scanSettings("Feeder", "RGB24", 75, "application/pdf"));
  ASSERT_EQ(job.status, 201);
  std::string path = jobPath(job.location);
  ASSERT_FALSE(path.empty()) << job.location;
  Answer pdf = request(port, "GET", path + "/NextDocument");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.type, "application/pdf");
  testsupport::writeFile(*dir / "feeder.pdf", testsupport::Bytes(pdf.body.begin(), pdf.body.end()));
  testsupport::RenderedPage page = testsupport::renderPdfPage(*dir / "feeder.pdf", 0, 36);
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(page.pageCount, 10);
  // One inch, as the test backend makes it: its geometry is set in whole millimetres.
  EXPECT_NEAR(page.boxWidth, 72, 3);
  EXPECT_EQ(request(port, "GET", path + "/NextDocument").status, 404);
  ASSERT_TRUE(waitIdle(5s));

  // JPEG from the feeder: one page per call, 10 of them, then 404.
  job = request(port, "POST", "/eSCL/ScanJobs",
                scanSettings("Feeder", "Grayscale8", 150, "image/jpeg"));
  ASSERT_EQ(job.status, 201);
  path = jobPath(job.location);
  int pages = 0;
  for (int call = 0; call < 40; call++)
  {
    Answer next = request(port, "GET", path + "/NextDocument");
    if (next.status == 503)
      continue;
    if (next.status == 404)
      break;
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(next.type, "image/jpeg");
    ASSERT_GT(next.body.size(), 4u);
    EXPECT_EQ((unsigned char)next.body[0], 0xFF);
    EXPECT_EQ((unsigned char)next.body[1], 0xD8);
    pages++;
  }
  EXPECT_EQ(pages, 10);
  EXPECT_TRUE(waitIdle(5s));
}

TEST_F(EsclScan, OneJobAtATimeAndACancelledJobFreesTheScanner)
{
  Answer first = request(port, "POST", "/eSCL/ScanJobs",
                         scanSettings("Platen", "RGB24", 300, "image/png", 2400, 3300));
  ASSERT_EQ(first.status, 201);
  Answer second =
      request(port, "POST", "/eSCL/ScanJobs", scanSettings("Platen", "RGB24", 300, "image/png"));
  EXPECT_EQ(second.status, 503);
  Answer status = request(port, "GET", "/eSCL/ScannerStatus");
  EXPECT_NE(status.body.find("<pwg:State>Processing</pwg:State>"), std::string::npos)
      << status.body;
  std::string path = jobPath(first.location);
  EXPECT_EQ(request(port, "DELETE", path).status, 200);
  ASSERT_TRUE(waitIdle(5s));
  status = request(port, "GET", "/eSCL/ScannerStatus");
  EXPECT_NE(status.body.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos)
      << status.body;
  EXPECT_EQ(request(port, "GET", path + "/NextDocument").status, 404);
  Answer again = request(port, "POST", "/eSCL/ScanJobs",
                         scanSettings("Platen", "Grayscale8", 75, "image/png"));
  ASSERT_EQ(again.status, 201);
  Answer png = request(port, "GET", jobPath(again.location) + "/NextDocument");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_TRUE(waitIdle(5s));
}

TEST_F(EsclScan, HostileClientsGetTheirStatusAndTheScannerStaysUsable)
{
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
                       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
                       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><scan:ScanSettings "
                       "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
                       "<scan:ColorMode>&c;</scan:ColorMode></scan:ScanSettings>";
  struct Case
  {
    const char *what;
    const char *method;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"billion laughs", "POST", "/eSCL/ScanJobs", laughs, 400},
      {"body past the bound", "POST", "/eSCL/ScanJobs", std::string(64 * 1024, 'x'), 413},
      {"unknown job", "GET", "/eSCL/ScanJobs/0000-unknown/NextDocument", "", 404},
      {"unknown job deleted", "DELETE", "/eSCL/ScanJobs/0000-unknown", "", 404},
      {"unknown scanner", "GET", "/eSCL/no-such-scanner/ScannerStatus", "", 404},
      {"unknown resource", "GET", "/eSCL/Nothing", "", 404},
      {"wrong method", "POST", "/eSCL/ScannerCapabilities", "<x/>", 405},
  };
  for (const Case &c : cases)
    EXPECT_EQ(request(port, c.method, c.path, c.body).status, c.status) << c.what;

  // Out-of-range settings are clamped, and the scan is made with what the scanner offers.
  struct Clamped
  {
    const char *what;
    std::string settings;
  } clamped[] = {
      {"resolution 0", scanSettings("Platen", "Grayscale8", 0, "image/png", 150, 150)},
      {"resolution 100000", scanSettings("Platen", "Grayscale8", 100000, "image/png", 30, 30)},
      {"huge region",
       scanSettings("Platen", "Grayscale8", 75, "image/png", 2000000000, 2000000000)},
  };
  for (const Clamped &c : clamped)
  {
    Answer job = request(port, "POST", "/eSCL/ScanJobs", c.settings);
    ASSERT_EQ(job.status, 201) << c.what;
    Answer page = request(port, "GET", jobPath(job.location) + "/NextDocument");
    EXPECT_EQ(page.status, 200) << c.what;
    EXPECT_EQ(page.body.substr(1, 3), "PNG") << c.what;
    ASSERT_TRUE(waitIdle(5s)) << c.what;
  }
}

// A job belongs to the client that made it: another client (another address) sees that the
// scanner is busy, but not the job's URI or identifier, and can neither fetch its page nor
// cancel it; nor can the same address over the other kind of connection (TLS or plain); the
// client that made it gets its page.
TEST_F(EsclScan, OnlyTheClientThatMadeAJobFetchesOrCancelsIt)
{
  Answer job = request(port, "POST", "/eSCL/ScanJobs",
                       scanSettings("Platen", "Grayscale8", 75, "image/png"));
  ASSERT_EQ(job.status, 201);
  std::string path = jobPath(job.location);
  std::string id = path.substr(path.rfind('/') + 1);
  ASSERT_FALSE(id.empty()) << job.location;

  Answer seen = requestFrom("127.0.0.2", port, "GET", "/eSCL/ScannerStatus");
  ASSERT_EQ(seen.status, 200);
  EXPECT_NE(seen.body.find("<scan:JobInfo>"), std::string::npos) << seen.body;
  EXPECT_EQ(seen.body.find(id), std::string::npos) << seen.body;
  EXPECT_EQ(seen.body.find("JobUri"), std::string::npos) << seen.body;
  Answer own = request(port, "GET", "/eSCL/ScannerStatus");
  EXPECT_NE(own.body.find("<pwg:JobUri>" + path + "</pwg:JobUri>"), std::string::npos) << own.body;

  const struct
  {
    const char *method;
    std::string path;
  } attempts[] = {{"GET", path + "/NextDocument"}, {"DELETE", path}};
  for (const auto &attempt : attempts)
    EXPECT_EQ(requestFrom("127.0.0.2", port, attempt.method, attempt.path).status, 404)
        << attempt.method;

  // Nor can the same address over TLS: the job was made in plain HTTP.
  EXPECT_EQ(request(port, "GET", path + "/NextDocument", "", "text/xml", true).status, 404);

  Answer png = request(port, "GET", path + "/NextDocument");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_TRUE(waitIdle(5s));

  // A job made over TLS is fetched over TLS, never in plain HTTP from the same address.
  Answer secure = request(port, "POST", "/eSCL/ScanJobs",
                          scanSettings("Platen", "Grayscale8", 75, "image/png"), "text/xml", true);
  ASSERT_EQ(secure.status, 201);
  path = jobPath(secure.location);
  EXPECT_EQ(request(port, "GET", path + "/NextDocument").status, 404);
  png = request(port, "GET", path + "/NextDocument", "", "text/xml", true);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_TRUE(waitIdle(5s));
}

TEST_F(EsclScan, AJobWhoseClientNeverFetchesItIsCancelledAndTheScannerFreed)
{
  Answer job =
      request(port, "POST", "/eSCL/ScanJobs", scanSettings("Feeder", "RGB24", 75, "image/jpeg"));
  ASSERT_EQ(job.status, 201);
  EXPECT_EQ(
      request(port, "POST", "/eSCL/ScanJobs", scanSettings("Platen", "RGB24", 75, "image/jpeg"))
          .status,
      503);
  // Nobody asks for the pages: after the idle time the job is cancelled.
  std::this_thread::sleep_for(kIdleTimeout + 500ms);
  ASSERT_TRUE(waitIdle(5s));
  Answer status = request(port, "GET", "/eSCL/ScannerStatus");
  EXPECT_NE(status.body.find("<pwg:JobStateReason>AbortedBySystem</pwg:JobStateReason>"),
            std::string::npos)
      << status.body;
  Answer next =
      request(port, "POST", "/eSCL/ScanJobs", scanSettings("Platen", "RGB24", 75, "image/jpeg"));
  ASSERT_EQ(next.status, 201);
  EXPECT_EQ(request(port, "GET", jobPath(next.location) + "/NextDocument").status, 200);
  EXPECT_TRUE(waitIdle(5s));
}

} // namespace
