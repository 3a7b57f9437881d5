// Printing through a real CUPS scheduler: PrintPdfJob and PrintImageJob on queues of a
// private cupsd whose file: devices keep what each job printed. Started by
// cups_print_test.sh, which makes the queues and the documents and names them in the
// environment (VELMORA_PRINT_DIR; CUPS_SERVER points at the scheduler).
#include "printing/print_job.h"

#include "diagnostics/log.h"

#include "tests/support/documents.h"

#include <cups/cups.h>
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct IppDeleter
{
  void operator()(ipp_t *p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

fs::path workDir()
{
  const char *d = std::getenv("VELMORA_PRINT_DIR");
  return d ? fs::path(d) : fs::path();
}

// Shared printer titles and the queues they are bound to.
PrinterLookup lookup = [](const std::string &title) -> std::optional<std::string> {
  if (title == "Front Desk")
    return std::string("colour");
  if (title == "Mono Laser")
    return std::string("mono");
  if (title == "Second Velmora")
    return std::string("driverless");
  if (title == "PDF Desk")
    return std::string("pdf");
  return std::nullopt;
};

// A copy of a fixture in a fresh spool file (the job deletes its file).
std::string spoolCopy(const std::string &fixture)
{
  static int n = 0;
  fs::path dst = workDir() / ("job-" + std::to_string(++n) + "-" + fixture);
  fs::copy_file(workDir() / fixture, dst, fs::copy_options::overwrite_existing);
  return dst.string();
}

Ipp jobAttrs(int copies, const char *sides, const char *colour, int x, int y, const char *source)
{
  Ipp a(ippNew());
  if (copies)
    ippAddInteger(a.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", copies);
  if (sides)
    ippAddString(a.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, sides);
  if (colour)
    ippAddString(a.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, colour);
  if (x || source)
  {
    ipp_t *col = ippNew();
    if (x)
    {
      ipp_t *size = ippNew();
      ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x);
      ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y);
      ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
      ippDelete(size);
    }
    if (source)
      ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, source);
    ippAddCollection(a.get(), IPP_TAG_JOB, "media-col", col);
    ippDelete(col);
  }
  return a;
}

// The newest job of a queue (0 when none).
int newestJob(const std::string &queue)
{
  cups_job_t *jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int id = 0;
  for (int i = 0; i < n; ++i)
    id = std::max(id, jobs[i].id);
  cupsFreeJobs(n, jobs);
  return id;
}

// How many jobs the queue has seen (kept in its history).
int jobCount(const std::string &queue)
{
  cups_job_t *jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n;
}

// Waits (up to 60 s) for the job to end; its attributes as the scheduler recorded them.
Ipp finishedJob(int id)
{
  for (int i = 0; i < 600; ++i)
  {
    ipp_t *req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[256];
    std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", id);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    // As the job's owner: the scheduler hides a job's name from others.
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    Ipp resp(cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/"));
    ipp_attribute_t *state =
        resp ? ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM) : nullptr;
    if (state && ippGetInteger(state, 0) >= IPP_JSTATE_CANCELED)
      return resp;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::string keyword(ipp_t *attrs, const char *name)
{
  ipp_attribute_t *a = ippFindAttribute(attrs, name, IPP_TAG_ZERO);
  const char *s = a ? ippGetString(a, 0, nullptr) : nullptr;
  return s ? s : "";
}

int integer(ipp_t *attrs, const char *name)
{
  ipp_attribute_t *a = ippFindAttribute(attrs, name, IPP_TAG_ZERO);
  return a ? ippGetInteger(a, 0) : -1;
}

// media-col's size and source as recorded.
void recordedMedia(ipp_t *attrs, int &x, int &y, std::string &source)
{
  x = y = 0;
  source.clear();
  ipp_attribute_t *col = ippFindAttribute(attrs, "media-col", IPP_TAG_BEGIN_COLLECTION);
  if (!col)
    return;
  ipp_t *c = ippGetCollection(col, 0);
  if (ipp_attribute_t *s = ippFindAttribute(c, "media-size", IPP_TAG_BEGIN_COLLECTION))
  {
    x = integer(ippGetCollection(s, 0), "x-dimension");
    y = integer(ippGetCollection(s, 0), "y-dimension");
  }
  source = keyword(c, "media-source");
}

// A PWG raster file's pages.
struct RasterPage
{
  cups_page_header2_t header;
  std::vector<unsigned char> pixels;
  const unsigned char *at(int x, int y) const
  {
    return pixels.data() + static_cast<std::size_t>(y) * header.cupsBytesPerLine +
           static_cast<std::size_t>(x) * (header.cupsBitsPerPixel / 8);
  }
};

std::vector<RasterPage> readRaster(const fs::path &file)
{
  std::vector<RasterPage> pages;
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0)
    return pages;
  cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  RasterPage p;
  while (r && cupsRasterReadHeader2(r, &p.header) && pages.size() < 50)
  {
    p.pixels.resize(static_cast<std::size_t>(p.header.cupsBytesPerLine) * p.header.cupsHeight);
    for (unsigned y = 0; y < p.header.cupsHeight; ++y)
      cupsRasterReadPixels(
          r, p.pixels.data() + static_cast<std::size_t>(y) * p.header.cupsBytesPerLine,
          p.header.cupsBytesPerLine);
    pages.push_back(p);
  }
  if (r)
    cupsRasterClose(r);
  close(fd);
  return pages;
}

bool isGreyPixel(const RasterPage &p, int x, int y)
{
  if (p.header.cupsBitsPerPixel == 8)
    return true;
  const unsigned char *c = p.at(x, y);
  return c[0] == c[1] && c[1] == c[2];
}

// Sends every job of its scope as raster (the reference path), as VELMORA_PRINT_RASTER=1
// does for the program.
struct RasterOnly
{
  RasterOnly() { setenv(PRINT_RASTER_ENV, "1", 1); }
  ~RasterOnly() { unsetenv(PRINT_RASTER_ENV); }
};

// The document the scheduler kept for a job (PreserveJobFiles).
fs::path spooledDocument(int id)
{
  char name[64];
  std::snprintf(name, sizeof name, "d%05d-001", id);
  return workDir() / "cups" / "spool" / name;
}

// A page at 150 dpi in grey (box average), for comparing outputs made at other resolutions.
struct GreyPage
{
  int width = 0;
  int height = 0;
  std::vector<double> grey;
};

GreyPage at150(const RasterPage &p)
{
  GreyPage g;
  int factor = std::max(1, static_cast<int>(p.header.HWResolution[0] / 150));
  g.width = static_cast<int>(p.header.cupsWidth) / factor;
  g.height = static_cast<int>(p.header.cupsHeight) / factor;
  g.grey.assign(static_cast<std::size_t>(g.width) * g.height, 0);
  int channels = static_cast<int>(p.header.cupsBitsPerPixel / 8);
  for (int y = 0; y < g.height * factor; ++y)
    for (int x = 0; x < g.width * factor; ++x)
    {
      const unsigned char *c = p.at(x, y);
      double v = channels >= 3 ? (c[0] + c[1] + c[2]) / 3.0 : c[0];
      g.grey[static_cast<std::size_t>(y / factor) * g.width + x / factor] += v / (factor * factor);
    }
  return g;
}

// Mean absolute difference of two pages at 150 dpi, 0..255; -1 when their sizes differ.
double meanDifference(const RasterPage &a, const RasterPage &b)
{
  GreyPage ga = at150(a), gb = at150(b);
  if (ga.width != gb.width || ga.height != gb.height || ga.grey.empty())
    return -1;
  double sum = 0;
  for (std::size_t i = 0; i < ga.grey.size(); ++i)
    sum += std::fabs(ga.grey[i] - gb.grey[i]);
  return sum / static_cast<double>(ga.grey.size());
}

class CupsPrint : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (workDir().empty() || !std::getenv("CUPS_SERVER"))
      GTEST_SKIP() << "run by cups_print_test.sh";
  }
};

TEST_F(CupsPrint, ThreePageMixedPdfWithOptionsArrivesAsOneJob)
{
  RasterOnly raster;
  std::string file = spoolCopy("mixed.pdf");
  Ipp attrs = jobAttrs(2, "two-sided-long-edge", "color", 21000, 29700, "tray-1");
  int before = jobCount("colour");
  fs::path logFile = workDir() / "print.log";
  log_close();
  log_start(logFile.c_str());
  ASSERT_TRUE(PrintPdfJob(lookup, "Front Desk", file, attrs.get()));
  log_close();
  EXPECT_FALSE(fs::exists(file)) << "the job's file is deleted";
  // The log explains what the printer was asked to do, in order.
  testsupport::Bytes logBytes = testsupport::readFile(logFile);
  std::string log(logBytes.begin(), logBytes.end());
  std::size_t at = 0;
  for (const char *line : {"Print PDF file on PC....\n",
                           "[Paper Tray]Mapped 'tray-1' to DMBIN 257\n",
                           "Job use paper: 2100x2970, A4\n",
                           "Job use default quality -> resolution: 600 x 600 dpi\n",
                           "=== Printer Information ===\n",
                           "Printer Name: colour\n",
                           "Supported Paper Sources (4):\n",
                           "  [1] [Auto Select] [auto] (ID=7)\n",
                           "  [2] [Device-Specific Bin (ID=257)] [tray-1] (ID=257)\n",
                           "Set Paper Source(input tray): ID=257\n",
                           "Viewport: 12000 x 6750\n",
                           ">> <Print options>\n",
                           "Copies: 2\n",
                           "Duplex: 2\n",
                           "Print Quality: 600\n",
                           "Print Resolution: 600 x 600 dpi\n",
                           "Paper Name: A4\n",
                           "Paper Size ID: 9\n",
                           "Paper Width: 2100 mm\n",
                           "Color: 2\n",
                           ">> <Print options/>\n",
                           ">> Get PDF Page Count: 3...\n",
                           ">> <StartDoc>\n",
                           ">> StartPage, PDF Page 1 of 3...\n",
                           ">> StartPage, PDF Page 2 of 3...\n",
                           "Need +90 Rotation",
                           ">> StartPage, PDF Page 3 of 3...\n",
                           "Need Zoom PDF larger(PDF page is smaller)",
                           "PDF to BMP[600dpi](1728 x 2592)\n",
                           ">> <EndDoc>\n"})
  {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + 1;
  }
  ASSERT_EQ(jobCount("colour"), before + 1) << "one job";
  int id = newestJob("colour");
  Ipp job = finishedJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(integer(job.get(), "job-state"), IPP_JSTATE_COMPLETED);
  EXPECT_EQ(integer(job.get(), "copies"), 2);
  EXPECT_EQ(keyword(job.get(), "sides"), "two-sided-long-edge");
  EXPECT_EQ(keyword(job.get(), "print-color-mode"), "color");
  int x, y;
  std::string source;
  recordedMedia(job.get(), x, y, source);
  EXPECT_NEAR(x, 21000, 100);
  EXPECT_NEAR(y, 29700, 100);
  EXPECT_EQ(source, "tray-1");

  std::vector<RasterPage> pages = readRaster(workDir() / "colour.out");
  ASSERT_EQ(pages.size(), 3u);
  for (const RasterPage &p : pages)
  {
    // A4 portrait at the queue's 300 dpi (the job's 600 dpi default is the queue's too).
    EXPECT_EQ(p.header.HWResolution[0], 600u);
    EXPECT_NEAR(p.header.PageSize[0], 595, 1);
    EXPECT_NEAR(p.header.PageSize[1], 842, 1);
    EXPECT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SRGB);
    EXPECT_EQ(p.header.Duplex, 1u);
  }
  // Page 1 (portrait): red in its top-left quarter. Page 2 (landscape, turned a quarter
  // counter-clockwise): the red top-left quarter lands bottom-left. Page 3 (4 x 6 inches):
  // natural size, centred, so the paper's corners stay white.
  auto red = [](const RasterPage &p, double fx, double fy) {
    const unsigned char *c =
        p.at(static_cast<int>(p.header.cupsWidth * fx), static_cast<int>(p.header.cupsHeight * fy));
    return c[0] > 200 && c[1] < 60 && c[2] < 60;
  };
  EXPECT_TRUE(red(pages[0], 0.25, 0.25));
  EXPECT_FALSE(red(pages[0], 0.75, 0.75));
  EXPECT_TRUE(red(pages[1], 0.25, 0.75));
  EXPECT_FALSE(red(pages[1], 0.25, 0.25));
  EXPECT_FALSE(red(pages[2], 0.05, 0.05));
  EXPECT_TRUE(red(pages[2], 0.40, 0.40));
  EXPECT_FALSE(red(pages[2], 0.60, 0.60));
}

TEST_F(CupsPrint, GreyLandscapeJpegIsTurnedAndCarriesNoColour)
{
  RasterOnly raster;
  std::string file = spoolCopy("landscape.jpg");
  Ipp attrs = jobAttrs(1, "one-sided", "monochrome", 0, 0, nullptr);
  ASSERT_TRUE(PrintImageJob(lookup, "Front Desk", file, attrs.get()));
  Ipp job = finishedJob(newestJob("colour"));
  ASSERT_TRUE(job);
  EXPECT_EQ(keyword(job.get(), "print-color-mode"), "monochrome");
  std::vector<RasterPage> pages = readRaster(workDir() / "colour.out");
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage &p = pages[0];
  // Grey pages go to the colour queue as grey raster: one 8-bit channel, not sRGB whose three
  // channels merely agree.
  EXPECT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SW);
  EXPECT_EQ(p.header.cupsBitsPerPixel, 8u);
  EXPECT_EQ(p.header.cupsNumColors, 1u);
  EXPECT_GT(p.header.cupsHeight, p.header.cupsWidth) << "the queue's Letter paper, portrait";
  EXPECT_NEAR(p.header.PageSize[0], 612, 1);
  for (unsigned yy = 0; yy < p.header.cupsHeight; yy += 37)
    for (unsigned xx = 0; xx < p.header.cupsWidth; xx += 37)
      ASSERT_TRUE(isGreyPixel(p, static_cast<int>(xx), static_cast<int>(yy)));
  // The red left half of the photo is on top after the clockwise turn, the blue half below:
  // grey 76 and 28 by the image grey rule (JPEG may move them a little).
  auto grey = [&](double fx, double fy) {
    return int(*p.at(static_cast<int>(p.header.cupsWidth * fx),
                     static_cast<int>(p.header.cupsHeight * fy)));
  };
  EXPECT_NEAR(grey(0.5, 0.35), 76, 6);
  EXPECT_NEAR(grey(0.5, 0.65), 28, 6);
}

TEST_F(CupsPrint, PngWithAlphaOnMonoA4Queue)
{
  RasterOnly raster;
  std::string file = spoolCopy("alpha.png");
  ASSERT_TRUE(PrintImageJob(lookup, "Mono Laser", file, nullptr));
  Ipp job = finishedJob(newestJob("mono"));
  ASSERT_TRUE(job);
  EXPECT_EQ(integer(job.get(), "copies"), 1);
  EXPECT_EQ(keyword(job.get(), "sides"), "one-sided");
  EXPECT_EQ(keyword(job.get(), "print-color-mode"), "monochrome") << "a mono queue prints grey";
  std::vector<RasterPage> pages = readRaster(workDir() / "mono.out");
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage &p = pages[0];
  EXPECT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SW);
  EXPECT_NEAR(p.header.PageSize[1], 842, 1) << "the queue's A4 default";
  // Transparent surroundings print white; the opaque green square in the middle prints.
  auto at = [&](double fx, double fy) {
    return int(*p.at(static_cast<int>(p.header.cupsWidth * fx),
                     static_cast<int>(p.header.cupsHeight * fy)));
  };
  // The job asked for nothing, so it is a colour job on a grey device: the device turns the
  // green (0, 255, 0) grey by luminance, 7152 / 10000 of 255.
  EXPECT_EQ(at(0.5, 0.5), 182);
  EXPECT_EQ(at(0.2, 0.4), 255);
  EXPECT_EQ(at(0.01, 0.01), 255);
}

TEST_F(CupsPrint, HeicPhotoPrintsInColour)
{
  std::string file = spoolCopy("photo.heic");
  Ipp attrs = jobAttrs(1, nullptr, nullptr, 0, 0, "tray-2");
  ASSERT_TRUE(PrintImageJob(lookup, "Front Desk", file, attrs.get()));
  Ipp job = finishedJob(newestJob("colour"));
  ASSERT_TRUE(job);
  int x, y;
  std::string source;
  recordedMedia(job.get(), x, y, source);
  EXPECT_EQ(source, "tray-2");
  std::vector<RasterPage> pages = readRaster(workDir() / "colour.out");
  ASSERT_EQ(pages.size(), 1u);
  const RasterPage &p = pages[0];
  ASSERT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SRGB);
  const unsigned char *top =
      p.at(static_cast<int>(p.header.cupsWidth / 2), static_cast<int>(p.header.cupsHeight * 0.35));
  const unsigned char *bottom =
      p.at(static_cast<int>(p.header.cupsWidth / 2), static_cast<int>(p.header.cupsHeight * 0.65));
  EXPECT_GT(top[0], 180);
  EXPECT_LT(top[2], 90);
  EXPECT_GT(bottom[2], 180);
  EXPECT_LT(bottom[0], 90);
}

// What the job asks for becomes the device mode, the log says so, and the scheduler records
// what the device sent.
TEST_F(CupsPrint, JobOptionsBecomeTheDeviceMode)
{
  RasterOnly raster;
  struct Case
  {
    const char *name;
    int quality;    // print-quality, 0: none
    int resolution; // printer-resolution, 0: none
    int paperX, paperY;
    std::vector<std::string> logLines;
    int recordedDpi;
  } cases[] = {
      {"no attributes",
       0,
       0,
       0,
       0,
       {"Copies: 1\n", "Duplex: 1\n", "Print Quality: 600\n", "Paper Size ID: 0\n", "Color: 2\n"},
       600},
      {"draft",
       3,
       0,
       0,
       0,
       {"Job use default quality -> resolution: 300 x 300 dpi\n", "Print Quality: 300\n"},
       300},
      {"1200 dpi asked",
       3,
       1200,
       0,
       0,
       {"Print Quality: 1200\n", "Print Resolution: 600 x 600 dpi\n"},
       600},
      {"Letter on an A4 queue",
       0,
       0,
       21590,
       27940,
       {"Paper Name: Letter\n", "Paper Size ID: 1\n"},
       600},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Ipp attrs = jobAttrs(0, nullptr, nullptr, c.paperX, c.paperY, nullptr);
    if (c.quality)
      ippAddInteger(attrs.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", c.quality);
    if (c.resolution)
      ippAddResolution(attrs.get(), IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH,
                       c.resolution, c.resolution);
    fs::path logFile = workDir() / "options.log";
    fs::remove(logFile);
    log_close(); // an open log file stays in use until closed
    log_start(logFile.c_str());
    ASSERT_TRUE(PrintImageJob(lookup, "Mono Laser", spoolCopy("alpha.png"), attrs.get()));
    log_close();
    testsupport::Bytes bytes = testsupport::readFile(logFile);
    std::string log(bytes.begin(), bytes.end());
    for (const std::string &line : c.logLines)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The mono queue lists no media source: the device mode has no bin to set.
    EXPECT_NE(log.find("The current printer does not support setting the input tray via DEVMODE."),
              std::string::npos);
    Ipp job = finishedJob(newestJob("mono"));
    ASSERT_TRUE(job);
    ipp_attribute_t *res = ippFindAttribute(job.get(), "printer-resolution", IPP_TAG_RESOLUTION);
    ASSERT_TRUE(res);
    int yres;
    ipp_res_t units;
    EXPECT_EQ(ippGetResolution(res, 0, &yres, &units), c.recordedDpi);
    int x, y;
    std::string source;
    recordedMedia(job.get(), x, y, source);
    EXPECT_EQ(source, "");
    if (c.paperX)
    {
      EXPECT_EQ(x, c.paperX);
      EXPECT_EQ(y, c.paperY);
    }
    std::vector<RasterPage> pages = readRaster(workDir() / "mono.out");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].header.HWResolution[0], static_cast<unsigned>(c.recordedDpi));
    EXPECT_NEAR(pages[0].header.PageSize[1], c.paperY ? 792 : 842, 1);
  }
}

// Each two-sided binding reaches the queue as asked: short-edge jobs are not printed
// long-edge.
TEST_F(CupsPrint, EverySidesValueReachesTheQueue)
{
  for (const char *sides : {"one-sided", "two-sided-long-edge", "two-sided-short-edge"})
  {
    SCOPED_TRACE(sides);
    Ipp attrs = jobAttrs(1, sides, "color", 0, 0, nullptr);
    int before = jobCount("colour");
    ASSERT_TRUE(PrintImageJob(lookup, "Front Desk", spoolCopy("alpha.png"), attrs.get()));
    ASSERT_EQ(jobCount("colour"), before + 1);
    Ipp job = finishedJob(newestJob("colour"));
    ASSERT_TRUE(job);
    EXPECT_EQ(keyword(job.get(), "sides"), sides);
  }
}

// Each job prints on its own thread with its own device: two at once on two queues.
TEST_F(CupsPrint, TwoJobsPrintAtTheSameTime)
{
  int colourBefore = jobCount("colour"), monoBefore = jobCount("mono");
  bool pdfOk = false, imageOk = false;
  std::string pdf = spoolCopy("mixed.pdf"), image = spoolCopy("landscape.jpg");
  std::thread a([&] { pdfOk = PrintPdfJob(lookup, "Front Desk", pdf, nullptr); });
  std::thread b([&] { imageOk = PrintImageJob(lookup, "Mono Laser", image, nullptr); });
  a.join();
  b.join();
  EXPECT_TRUE(pdfOk);
  EXPECT_TRUE(imageOk);
  ASSERT_EQ(jobCount("colour"), colourBefore + 1);
  ASSERT_EQ(jobCount("mono"), monoBefore + 1);
  ASSERT_TRUE(finishedJob(newestJob("colour")));
  ASSERT_TRUE(finishedJob(newestJob("mono")));
  EXPECT_EQ(readRaster(workDir() / "colour.out").size(), 3u);
  EXPECT_EQ(readRaster(workDir() / "mono.out").size(), 1u);
}

TEST_F(CupsPrint, UnreadableDocumentsFailAndPrintNothing)
{
  struct
  {
    const char *fixture;
    bool pdf;
  } cases[] = {
      {"corrupt.pdf", true}, {"encrypted.pdf", true}, {"nopages.pdf", true}, {"random.jpg", false}};
  for (const auto &c : cases)
  {
    int before = jobCount("colour");
    std::string file = spoolCopy(c.fixture);
    bool ok = c.pdf ? PrintPdfJob(lookup, "Front Desk", file, nullptr)
                    : PrintImageJob(lookup, "Front Desk", file, nullptr);
    EXPECT_FALSE(ok) << c.fixture;
    EXPECT_EQ(jobCount("colour"), before) << c.fixture << ": no job reached the queue";
  }
}

// A file name longer than IPP allows for a job name, with bytes that are not UTF-8, still
// makes a job; its name is cut and mended.
TEST_F(CupsPrint, AnyFileNameMakesAJobName)
{
  // 253 bytes: as long as a file name can be, and 259 with the "Image_" prefix.
  std::string name = "\xff\xfe" + std::string(245, 'x') + "\xc3\xa9.jpg";
  fs::path file = workDir() / name;
  fs::copy_file(workDir() / "landscape.jpg", file);
  ASSERT_TRUE(PrintImageJob(lookup, "Mono Laser", file.string(), nullptr));
  Ipp job = finishedJob(newestJob("mono"));
  ASSERT_TRUE(job);
  std::string jobName = keyword(job.get(), "job-name");
  EXPECT_EQ(jobName.size(), 255u);
  EXPECT_EQ(jobName.rfind("Image_??xxx", 0), 0u) << jobName;
}

TEST_F(CupsPrint, UnknownPrinterFailsAndKeepsTheFile)
{
  std::string file = spoolCopy("mixed.pdf");
  EXPECT_FALSE(PrintPdfJob(lookup, "Nobody", file, nullptr));
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
}

TEST_F(CupsPrint, AbortDeletesTheJobFromTheQueue)
{
  std::optional<PrinterQueue> queue = PrinterQueue::open("colour");
  ASSERT_TRUE(queue);
  std::unique_ptr<PageDevice> dc = PageDevice::create(*queue, queue->defaultDeviceMode());
  ASSERT_TRUE(dc);
  ASSERT_GT(dc->startDoc("aborted"), 0);
  int id = dc->jobId();
  ASSERT_GT(dc->startPage(), 0);
  ASSERT_GT(dc->endPage(), 0);
  ASSERT_GT(dc->abortDoc(), 0);
  cups_job_t *jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "colour", 0, CUPS_WHICHJOBS_ALL);
  bool listed = false;
  for (int i = 0; i < n; ++i)
    listed = listed || jobs[i].id == id;
  cupsFreeJobs(n, jobs);
  EXPECT_FALSE(listed) << "the aborted job is purged";
}

TEST_F(CupsPrint, DriverlessQueueDeliversTheSubmittedDocument)
{
  const char *received = std::getenv("VELMORA_DRIVERLESS_OUT");
  if (!received)
    GTEST_SKIP() << "no driverless queue";
  std::string file = spoolCopy("mixed.pdf");
  ASSERT_TRUE(PrintPdfJob(lookup, "Second Velmora", file, nullptr));
  int id = newestJob("driverless");
  Ipp job = finishedJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(integer(job.get(), "job-state"), IPP_JSTATE_COMPLETED);
  // The document as the scheduler kept it, and as the second printer stored it.
  char spooled[64];
  std::snprintf(spooled, sizeof spooled, "d%05d-001", id);
  fs::path kept = workDir() / "cups" / "spool" / spooled;
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i)
  {
    std::ifstream out(received);
    std::string l;
    while (std::getline(out, l))
      if (l.rfind("RECEIVED ", 0) == 0)
        line = l;
    if (line.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(line.empty());
  // "RECEIVED <job> <format> <path>"
  std::size_t field = 0;
  for (int i = 0; i < 3 && field != std::string::npos; ++i)
    field = line.find(' ', field + 1);
  ASSERT_NE(field, std::string::npos) << line;
  std::string path = line.substr(field + 1);
  ASSERT_TRUE(fs::exists(kept));
  testsupport::Bytes a = testsupport::readFile(kept), b = testsupport::readFile(path);
  EXPECT_FALSE(a.empty());
  EXPECT_NE(line.find(" application/pdf "), std::string::npos) << line;
  // The queue takes PDF, so that is what we submit; CUPS hands a printer that takes PDF its
  // PDF of our pages: the same pages, paper and picture arrive.
  testsupport::RenderedPage r = testsupport::renderPdfPage(path, 0, 36);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pageCount, 3);
  // Letter portrait (CUPS's PDF crops its pages to the printer's printable area).
  EXPECT_LT(r.boxWidth, r.boxHeight);
  EXPECT_LE(r.boxWidth, 612.5);
  EXPECT_GT(r.boxWidth, 500);
  const unsigned char *topLeft = r.image.at(r.image.width / 4, r.image.height / 4);
  const unsigned char *bottomRight = r.image.at(r.image.width * 3 / 4, r.image.height * 3 / 4);
  EXPECT_GT(topLeft[0], 200);
  EXPECT_LT(topLeft[1], 60);
  EXPECT_GT(bottomRight[1], 200);
}

// What one job left: the scheduler's record, its output pages and the document it was given.
struct Printed
{
  Ipp job;
  std::vector<RasterPage> pages;
  testsupport::Bytes document;
};

Printed printOn(bool pdf, const std::string &title, const std::string &queue,
                const std::string &fixture, ipp_t *attrs)
{
  Printed out;
  std::string file = spoolCopy(fixture);
  bool ok =
      pdf ? PrintPdfJob(lookup, title, file, attrs) : PrintImageJob(lookup, title, file, attrs);
  EXPECT_TRUE(ok) << fixture;
  if (!ok)
    return out;
  int id = newestJob(queue);
  out.job = finishedJob(id);
  out.pages = readRaster(workDir() / (queue + ".out"));
  out.document = testsupport::readFile(spooledDocument(id));
  return out;
}

std::string startOf(const testsupport::Bytes &b, std::size_t n)
{
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// The same documents in vector and in raster: the queue's output pages have the same size,
// hold the same picture in the same places, and the job's options are recorded alike; the
// vector job hands the queue a PDF that keeps the source's text as text.
TEST_F(CupsPrint, VectorAndRasterOutputsMatch)
{
  struct Case
  {
    const char *fixture;
    bool pdf;
    std::size_t pages;
  } cases[] = {{"mixed.pdf", true, 3},
               {"text.pdf", true, 1},
               {"landscape.jpg", false, 1},
               {"alpha.png", false, 1},
               {"photo.heic", false, 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.fixture);
    // 300 dpi keeps the raster reference quick; the comparison is at 150 dpi.
    Ipp attrs = jobAttrs(2, "two-sided-long-edge", "color", 21000, 29700, "tray-1");
    ippAddResolution(attrs.get(), IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 300, 300);
    Printed vector = printOn(c.pdf, "Front Desk", "colour", c.fixture, attrs.get());
    Printed raster;
    {
      RasterOnly only;
      raster = printOn(c.pdf, "Front Desk", "colour", c.fixture, attrs.get());
    }
    ASSERT_TRUE(vector.job && raster.job);
    EXPECT_EQ(startOf(vector.document, 5), "%PDF-") << "the vector job hands the queue a PDF";
    EXPECT_EQ(startOf(raster.document, 4), "RaS2") << "the raster job hands it PWG raster";
    for (const char *name : {"copies", "job-state"})
      EXPECT_EQ(integer(vector.job.get(), name), integer(raster.job.get(), name)) << name;
    for (const char *name : {"sides", "print-color-mode"})
      EXPECT_EQ(keyword(vector.job.get(), name), keyword(raster.job.get(), name)) << name;
    int vx, vy, rx, ry;
    std::string vs, rs;
    recordedMedia(vector.job.get(), vx, vy, vs);
    recordedMedia(raster.job.get(), rx, ry, rs);
    EXPECT_EQ(vx, rx);
    EXPECT_EQ(vy, ry);
    EXPECT_EQ(vs, rs);
    ASSERT_EQ(vector.pages.size(), c.pages);
    ASSERT_EQ(raster.pages.size(), c.pages);
    for (std::size_t i = 0; i < c.pages; ++i)
    {
      SCOPED_TRACE(i);
      const RasterPage &v = vector.pages[i], &r = raster.pages[i];
      // The same paper and resolution (points and pixels as each side rounds them).
      EXPECT_NEAR(v.header.PageSize[0], r.header.PageSize[0], 1);
      EXPECT_NEAR(v.header.PageSize[1], r.header.PageSize[1], 1);
      EXPECT_EQ(v.header.HWResolution[0], r.header.HWResolution[0]);
      EXPECT_NEAR(v.header.cupsWidth, r.header.cupsWidth, 1);
      EXPECT_NEAR(v.header.cupsHeight, r.header.cupsHeight, 1);
      double diff = meanDifference(v, r);
      EXPECT_GE(diff, 0) << "page sizes differ";
      EXPECT_LT(diff, 4.0) << "mean difference at 150 dpi";
    }
  }
  // Text stays text: the PDF given to the queue has the source's fonts and its text.
  Printed text = printOn(true, "Front Desk", "colour", "text.pdf", nullptr);
  ASSERT_TRUE(text.job);
  fs::path kept = workDir() / "vector-text.pdf";
  testsupport::writeFile(kept, text.document);
  std::string out = (workDir() / "vector-text.txt").string();
  ASSERT_EQ(std::system(("mutool draw -q -F txt -o " + out + " " + kept.string() + " 1").c_str()),
            0);
  testsupport::Bytes extracted = testsupport::readFile(out);
  EXPECT_NE(std::string(extracted.begin(), extracted.end()).find("Quarterly report"),
            std::string::npos);
  std::string doc(text.document.begin(), text.document.end());
  EXPECT_NE(doc.find("/Helvetica-Bold"), std::string::npos);
  EXPECT_NE(doc.find("Times-Roman"), std::string::npos);
  EXPECT_LE(text.document.size(), testsupport::readFile(workDir() / "text.pdf").size() * 2)
      << "compact: the source's content and fonts, carried over";
}

// For each page of a PDF (rendered by MuPDF at 36 dpi), how many of its pixels have a red,
// green and blue that differ; empty when the file cannot be rendered.
std::vector<long> colouredPixels(const fs::path &pdf)
{
  std::vector<long> counts;
  for (int page = 0; page < 50; ++page)
  {
    testsupport::RenderedPage r = testsupport::renderPdfPage(pdf, page, 36);
    if (!r.ok)
      break;
    long n = 0;
    for (int y = 0; y < r.image.height; ++y)
      for (int x = 0; x < r.image.width; ++x)
      {
        const unsigned char *c = r.image.at(x, y);
        n += c[0] != c[1] || c[1] != c[2];
      }
    counts.push_back(n);
    if (page + 1 >= r.pageCount)
      break;
  }
  return counts;
}

// A grey job goes to the queue as a vector PDF flagged monochrome whose pages carry no
// colour; a colour job's JPEG is passed through undecoded.
TEST_F(CupsPrint, GreyVectorJobIsSentMonochrome)
{
  testsupport::Bytes jpeg = testsupport::readFile(workDir() / "landscape.jpg");
  const std::string jpegStart(jpeg.begin(), jpeg.begin() + 64);
  for (const char *mode : {"monochrome", "color"})
  {
    SCOPED_TRACE(mode);
    const bool grey = std::string(mode) == "monochrome";
    Ipp attrs = jobAttrs(1, "one-sided", mode, 0, 0, nullptr);
    Printed p = printOn(false, "Front Desk", "colour", "landscape.jpg", attrs.get());
    ASSERT_TRUE(p.job);
    EXPECT_EQ(keyword(p.job.get(), "print-color-mode"), mode);
    EXPECT_EQ(startOf(p.document, 5), "%PDF-");
    fs::path sent = workDir() / "vector-photo.pdf";
    testsupport::writeFile(sent, p.document);
    std::vector<long> coloured = colouredPixels(sent);
    ASSERT_EQ(coloured.size(), 1u);
    if (grey)
      EXPECT_EQ(coloured[0], 0);
    else
      EXPECT_GT(coloured[0], 0);
    std::string doc(p.document.begin(), p.document.end());
    EXPECT_EQ(doc.find(jpegStart) != std::string::npos, !grey)
        << "only the colour job passes the JPEG through undecoded";
    if (!grey)
      EXPECT_NE(doc.find("/DCTDecode"), std::string::npos);
  }
}

// A grey job comes out grey on a queue that passes PDF on unchanged (as a PDF printer's or a
// file queue does), where print-color-mode alone changes nothing: no page of what the queue
// printed has a coloured pixel. Text stays text; without Ghostscript the job goes as grey
// raster. The same document in colour keeps its colour there.
TEST_F(CupsPrint, GreyJobsComeOutGreyOnAQueueThatPassesPdfOn)
{
  const struct
  {
    const char *name;
    const char *fixture;
    bool pdf;
    const char *mode;
    std::size_t pages;
    const char *text;   // text the printed document holds as text
    bool noGhostscript; // PATH leads to no Ghostscript
  } cases[] = {
      {"three pages in grey", "mixed.pdf", true, "monochrome", 3, nullptr, false},
      {"three pages in colour", "mixed.pdf", true, "color", 3, nullptr, false},
      {"text in grey", "text.pdf", true, "monochrome", 1, "Quarterly report", false},
      {"a photograph in grey", "landscape.jpg", false, "monochrome", 1, nullptr, false},
      {"three pages in grey without Ghostscript", "mixed.pdf", true, "monochrome", 3, nullptr,
       true},
  };
  const fs::path noPrograms = workDir() / "no-programs";
  fs::create_directories(noPrograms);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const bool grey = std::string(c.mode) == "monochrome";
    Ipp attrs = jobAttrs(1, "one-sided", c.mode, 0, 0, nullptr);
    std::string file = spoolCopy(c.fixture);
    if (c.noGhostscript)
      setenv("PATH", noPrograms.c_str(), 1);
    bool ok = c.pdf ? PrintPdfJob(lookup, "PDF Desk", file, attrs.get())
                    : PrintImageJob(lookup, "PDF Desk", file, attrs.get());
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(ok);
    Ipp job = finishedJob(newestJob("pdf"));
    ASSERT_TRUE(job);
    EXPECT_EQ(integer(job.get(), "job-state"), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(keyword(job.get(), "print-color-mode"), c.mode);
    const fs::path printed = workDir() / "pdf.out";
    std::vector<long> coloured = colouredPixels(printed);
    ASSERT_EQ(coloured.size(), c.pages);
    for (std::size_t i = 0; i < coloured.size(); ++i)
    {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      if (grey)
        EXPECT_EQ(coloured[i], 0) << "coloured pixels";
      else
        EXPECT_GT(coloured[i], 0) << "the queue keeps colour";
    }
    if (c.text)
    {
      std::string out = (workDir() / "grey-text.txt").string();
      ASSERT_EQ(std::system(("mutool draw -q -F txt -o " + out + " " + printed.string()).c_str()),
                0);
      testsupport::Bytes extracted = testsupport::readFile(out);
      EXPECT_NE(std::string(extracted.begin(), extracted.end()).find(c.text), std::string::npos);
    }
  }
}

// ---- hostile documents ----

std::string deflated(const std::string &text)
{
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef *>(out.data()), &size,
            reinterpret_cast<const Bytef *>(text.data()), text.size(), 9);
  out.resize(size);
  return out;
}

// A PDF of the given objects (object i + 1 is objects[i]; 1 is the catalog).
std::string pdfOf(const std::vector<std::string> &objects)
{
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i)
  {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets)
  {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string streamObject(const std::string &dict, const std::string &data, bool flate)
{
  std::string body = flate ? deflated(data) : data;
  return "<< " + dict + (flate ? " /Filter /FlateDecode" : "") + " /Length " +
         std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
}

// One Letter page whose content pushes the graphics state four million times.
std::string stateBomb()
{
  std::string q;
  q.reserve(8000000);
  for (int i = 0; i < 4000000; ++i)
    q += "q\n";
  return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                streamObject("", q, true)});
}

// Forms that each draw the next one 16 times, twelve deep: 16^12 rectangles.
std::string nestedForms()
{
  const int depth = 12;
  std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>",
                                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                "/Resources << /XObject << /F 5 0 R >> >> /Contents 4 0 R >>",
                                streamObject("", "72 0 0 72 100 100 cm /F Do", false)};
  for (int k = 0; k < depth; ++k)
  {
    int self = 5 + k;
    std::string content, resources;
    if (k + 1 < depth)
    {
      for (int i = 0; i < 16; ++i)
        content += "q 0.9 0 0 0.9 " + std::to_string(i % 4 * 0.02) + " " +
                   std::to_string(i / 4 * 0.02) + " cm /F Do Q\n";
      resources = "/Resources << /XObject << /F " + std::to_string(self + 1) + " 0 R >> >>";
    }
    else
    {
      content = "0 0 1 1 re f";
    }
    o.push_back(
        streamObject("/Type /XObject /Subtype /Form /BBox [0 0 1 1] " + resources, content, true));
  }
  return pdfOf(o);
}

// 20,000 Letter pages sharing one content stream.
std::string manyPages(int pages)
{
  std::string kids;
  std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                streamObject("", "0 0 72 72 re f", false)};
  for (int i = 0; i < pages; ++i)
  {
    kids += std::to_string(4 + i) + " 0 R ";
    o.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  }
  o[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return pdfOf(o);
}

// A small JPEG whose frame header declares 16000 x 12000 pixels.
testsupport::Bytes jpegBomb()
{
  testsupport::Bytes jpeg = testsupport::readFile(workDir() / "landscape.jpg");
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2))
    {
      jpeg[i + 5] = 12000 >> 8;
      jpeg[i + 6] = 12000 & 0xFF;
      jpeg[i + 7] = 16000 >> 8;
      jpeg[i + 8] = 16000 & 0xFF;
      break;
    }
  return jpeg;
}

// Peak resident memory of this process, bytes.
std::size_t peakResident()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// Each hostile document fails its job with a reason, within its memory and time, leaves no
// job on the queue, and the next honest job prints; in vector and in raster.
TEST_F(CupsPrint, HostileDocumentsFailTheirJobOnly)
{
  struct Case
  {
    const char *name;
    bool pdf;
    std::string file;
    std::vector<std::string> reasons; // one of these
  };
  fs::path dir = workDir();
  testsupport::writeFile(dir / "bomb-state.pdf", [] {
    std::string s = stateBomb();
    return testsupport::Bytes(s.begin(), s.end());
  }());
  testsupport::writeFile(dir / "bomb-forms.pdf", [] {
    std::string s = nestedForms();
    return testsupport::Bytes(s.begin(), s.end());
  }());
  testsupport::writeFile(dir / "bomb-pages.pdf", [] {
    std::string s = manyPages(20000);
    return testsupport::Bytes(s.begin(), s.end());
  }());
  testsupport::writeFile(dir / "bomb.jpg", jpegBomb());
  EXPECT_LT(fs::file_size(dir / "bomb-state.pdf"), 20000u);
  EXPECT_LT(fs::file_size(dir / "bomb-forms.pdf"), 8000u);
  const std::string memory = "more memory than a print job may use";
  const std::string time = "longer than a print job may take";
  Case cases[] = {
      {"graphics-state bomb", true, "bomb-state.pdf", {memory}},
      {"nested forms", true, "bomb-forms.pdf", {memory, time}},
      {"20,000 pages", true, "bomb-pages.pdf", {"20000 pages, more than the 2000"}},
      {"JPEG declaring 16000 x 12000", false, "bomb.jpg", {"declares 16000 x 12000 pixels"}},
  };
  // A smaller memory limit and time than the program's keep the test short; the bounds work
  // the same way.
  const std::size_t maxMemory = std::size_t{128} << 20;
  for (bool raster : {false, true})
  {
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + (raster ? ", raster" : ", vector"));
      if (raster)
        setenv(PRINT_RASTER_ENV, "1", 1);
      int before = jobCount("colour");
      std::size_t peakBefore = peakResident();
      PrintMemoryBudget budget;
      PrintJobControl control(&budget, std::chrono::seconds(5), PRINT_JOB_MAX_PAGES, maxMemory);
      std::string file = spoolCopy(c.file);
      auto t0 = std::chrono::steady_clock::now();
      bool ok = c.pdf ? PrintPdfJob(lookup, "Front Desk", file, nullptr, &control)
                      : PrintImageJob(lookup, "Front Desk", file, nullptr, &control);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      unsetenv(PRINT_RASTER_ENV);
      EXPECT_FALSE(ok);
      std::string why = control.failure();
      bool named = false;
      for (const std::string &r : c.reasons)
        named = named || why.find(r) != std::string::npos;
      EXPECT_TRUE(named) << "reason: " << why;
      EXPECT_LT(seconds, 30) << "the job ends near its time limit";
      EXPECT_LT(peakResident(), peakBefore + 4 * maxMemory + (std::size_t{256} << 20))
          << "memory stays bounded";
      EXPECT_EQ(jobCount("colour"), before) << "no job reaches the queue";
      EXPECT_FALSE(fs::exists(file));
      // The next honest job prints.
      std::string honest = spoolCopy("mixed.pdf");
      ASSERT_TRUE(PrintPdfJob(lookup, "Front Desk", honest, nullptr));
      Ipp job = finishedJob(newestJob("colour"));
      ASSERT_TRUE(job);
      EXPECT_EQ(integer(job.get(), "job-state"), IPP_JSTATE_COMPLETED);
    }
  }
}

// Another thread cancels a job while it renders: the job stops soon, says why, and leaves
// no job on the queue.
TEST_F(CupsPrint, CancelStopsARunningJob)
{
  testsupport::writeFile(workDir() / "slow.pdf", [] {
    std::string s = nestedForms();
    return testsupport::Bytes(s.begin(), s.end());
  }());
  for (bool raster : {false, true})
  {
    SCOPED_TRACE(raster ? "raster" : "vector");
    if (raster)
      setenv(PRINT_RASTER_ENV, "1", 1);
    int before = jobCount("colour");
    PrintJobControl control;
    std::string file = spoolCopy("slow.pdf");
    bool ok = true;
    std::thread job([&] { ok = PrintPdfJob(lookup, "Front Desk", file, nullptr, &control); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    control.cancel();
    job.join();
    unsetenv(PRINT_RASTER_ENV);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(ok);
    EXPECT_NE(control.failure().find("canceled"), std::string::npos) << control.failure();
    EXPECT_EQ(jobCount("colour"), before);
  }
}

// Eight 600-dpi jobs at once stay within the memory budget: the pages they render and
// compose together never exceed it, and a page larger than the whole budget prints alone.
TEST_F(CupsPrint, EightJobsShareTheMemoryBudget)
{
  for (bool raster : {true, false})
  {
    SCOPED_TRACE(raster ? "raster" : "vector");
    if (raster)
      setenv(PRINT_RASTER_ENV, "1", 1);
    // Room for two Letter pages at 600 dpi (a rendered page and its composed page are about
    // 100 MB each), so most jobs wait for their turn.
    PrintMemoryBudget budget(std::size_t{420} << 20);
    int before = jobCount("colour");
    std::vector<std::thread> jobs;
    std::atomic<int> printed{0};
    for (int i = 0; i < 8; ++i)
    {
      std::string file = spoolCopy("text.pdf");
      jobs.emplace_back([&, file] {
        PrintJobControl control(&budget);
        if (PrintPdfJob(lookup, "Front Desk", file, nullptr, &control))
          ++printed;
      });
    }
    for (std::thread &t : jobs)
      t.join();
    EXPECT_EQ(printed.load(), 8);
    EXPECT_EQ(jobCount("colour"), before + 8);
    EXPECT_GT(budget.peak(), 0u);
    EXPECT_LE(budget.peak(), budget.total());
    EXPECT_EQ(budget.inUse(), 0u);
    // A budget smaller than one page: each job still prints, one at a time.
    PrintMemoryBudget tiny(std::size_t{1} << 20);
    PrintJobControl control(&tiny);
    EXPECT_TRUE(PrintPdfJob(lookup, "Front Desk", spoolCopy("text.pdf"), nullptr, &control));
    EXPECT_GT(tiny.peak(), tiny.total()) << "the page larger than the budget took it alone";
    unsetenv(PRINT_RASTER_ENV);
    for (int i = 0; i < 9; ++i)
      finishedJob(newestJob("colour") - i);
  }
}

} // namespace
