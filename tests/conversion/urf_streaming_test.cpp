// The compressed, streamed PDF: compressed pages render exactly like uncompressed ones for
// every colour space and depth, the files pass qpdf's check with exact cross-reference
// offsets, a write failing on page k leaves nothing behind, and a long document converts to its
// last page.
#include "conversion/pdf_writer.h"
#include "conversion/urf_conversion.h"
#include "conversion/urf_decoder.h"

#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const char kQpdf[] = "/usr/bin/qpdf";

// Bytes that look random but are the same on every run.
Bytes noise(std::size_t n, std::uint32_t seed)
{
  Bytes b(n);
  for (unsigned char &c : b)
  {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<unsigned char>(seed >> 16);
  }
  return b;
}

// A page of smooth gradients with a little noise: the predictor and the compressor both
// have work to do. Pixels of `bytes` bytes each.
UrfPage photoPage(std::uint32_t w, std::uint32_t h, unsigned bits, unsigned colourSpace,
                  std::uint32_t seed, unsigned duplex = 0)
{
  const unsigned bytes = bits / 8;
  Bytes px(static_cast<std::size_t>(w) * h * bytes);
  Bytes jitter = noise(px.size(), seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < bytes; ++c)
      {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * bytes + c;
        px[i] = static_cast<unsigned char>(x * (c + 1) * 3 + y * (5 - c % 4) + (jitter[i] & 7));
      }
  UrfPage p;
  p.bits = bits;
  p.colourSpace = colourSpace;
  p.duplex = duplex;
  p.width = w;
  p.height = h;
  p.dpi = 72;
  p.data = encodeLiteral(px, w, h, bytes);
  return p;
}

// A page of flat colour runs that change from row to row: small as Apple raster, real work
// for the predictor and the compressor.
UrfPage bandedPage(std::uint32_t w, std::uint32_t h)
{
  UrfPage p;
  p.width = w;
  p.height = h;
  p.dpi = 200;
  for (std::uint32_t y = 0; y < h; ++y)
  {
    p.data.push_back(0);
    for (std::uint32_t x = 0; x < w; x += 128)
    {
      const std::uint32_t n = std::min<std::uint32_t>(128, w - x);
      p.data.insert(p.data.end(),
                    {static_cast<unsigned char>(n - 1),
                     static_cast<unsigned char>(x / 128 * 13 + y),
                     static_cast<unsigned char>(y * 3), static_cast<unsigned char>(x ^ y)});
    }
  }
  return p;
}

std::string text(const fs::path &p)
{
  Bytes b = readFile(p);
  return std::string(b.begin(), b.end());
}

class StreamedPdf : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = makeTempDir("streamed");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Decodes a URF into bitmaps in the folder; their paths.
  std::vector<std::string> bitmaps(const Bytes &urf)
  {
    writeFile(dir_ / "in.urf", urf);
    const std::string pattern = (dir_ / "page%d.bmp").string();
    const std::string in = (dir_ / "in.urf").string();
    const char *argv[] = {"urftobmp", in.c_str(), pattern.c_str()};
    const int n = urftobmp_main(3, argv, nullptr);
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
      out.push_back((dir_ / ("page" + std::to_string(i) + ".bmp")).string());
    return out;
  }

  // Writes the bitmaps into a PDF with the writer's options.
  int write(const std::vector<std::string> &files, const fs::path &pdf,
            std::vector<std::string> extra = {})
  {
    std::vector<std::string> args = {"Jpeg2PDF", "-o", pdf.string(), "-p", "auto"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<const char *> argv;
    for (const std::string &a : args)
      argv.push_back(a.c_str());
    std::vector<const char *> list;
    for (const std::string &f : files)
      list.push_back(f.c_str());
    return jpeg2pdf_main(static_cast<int>(argv.size()), argv.data(), list.data(),
                         static_cast<int>(list.size()), nullptr);
  }

  // Runs qpdf --check; true when it finds no error.
  bool qpdfCheck(const fs::path &pdf)
  {
    if (access(kQpdf, X_OK) != 0)
    {
      ADD_FAILURE() << "qpdf is not installed (scripts/setup-deps.sh installs it)";
      return false;
    }
    const fs::path out = dir_ / "qpdf.txt";
    const int rc = runProgram({kQpdf, "--check", pdf.string()}, {}, "", out.string(), out.string());
    const std::string report = text(out);
    EXPECT_NE(report.find("No syntax or stream encoding errors found"), std::string::npos)
        << report;
    return rc == 0;
  }

  fs::path dir_;
};

// Every URF colour space and depth the decoder knows, with odd widths (row padding) and a
// turned duplex page: the compressed PDF's pages render to the same pixels as the
// uncompressed PDF's.
TEST_F(StreamedPdf, CompressedPagesRenderLikeUncompressedOnes)
{
  const struct
  {
    const char *name;
    unsigned bits;
    unsigned colourSpace;
  } cases[] = {{"8-bit grey", 8, 0}, {"8-bit grey (4)", 8, 4}, {"16-bit grey", 16, 4},
               {"sRGB 24", 24, 1},   {"RGB 24", 24, 3},        {"Adobe RGB 48", 48, 5},
               {"CMYK 32", 32, 6},   {"CMYK 64", 64, 6},       {"CIELab 24", 24, 2},
               {"CIELab 48", 48, 2}, {"unknown space 8", 8, 9}};
  std::uint32_t seed = 1;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::vector<UrfPage> pages = {photoPage(37, 23, c.bits, c.colourSpace, seed++, 2),
                                        photoPage(41, 19, c.bits, c.colourSpace, seed++, 2)};
    const std::vector<std::string> files = bitmaps(urfFile(2, pages));
    ASSERT_EQ(files.size(), 2u);
    const fs::path flate = dir_ / "flate.pdf";
    const fs::path raw = dir_ / "raw.pdf";
    ASSERT_EQ(write(files, flate), 0);
    ASSERT_EQ(write(files, raw, {"-c", "none"}), 0);
    EXPECT_NE(text(flate).find("/Filter /FlateDecode"), std::string::npos);
    EXPECT_EQ(text(raw).find("/FlateDecode"), std::string::npos);
    EXPECT_LT(fs::file_size(flate), fs::file_size(raw));
    for (int i = 0; i < 2; ++i)
    {
      RenderedPage a = renderPdfPage(flate, i, 72);
      RenderedPage b = renderPdfPage(raw, i, 72);
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_EQ(a.pageCount, 2);
      EXPECT_EQ(a.boxWidth, b.boxWidth);
      EXPECT_EQ(a.boxHeight, b.boxHeight);
      ASSERT_EQ(a.image.width, b.image.width);
      ASSERT_EQ(a.image.height, b.image.height);
      EXPECT_TRUE(a.image.pixels == b.image.pixels) << "page " << i;
    }
    for (const std::string &f : files)
      fs::remove(f);
  }
}

// Documents written by the streamed conversion (pages in and out of order, grey and
// colour, portrait and landscape) pass qpdf's check, and every cross-reference entry points
// at the first byte of its object.
TEST_F(StreamedPdf, OutputPassesQpdfWithExactOffsets)
{
  for (int reverse = 0; reverse <= 1; ++reverse)
  {
    SCOPED_TRACE(reverse ? "reverse order" : "in order");
    const fs::path urf = dir_ / "job.urf";
    const fs::path pdf = dir_ / "job.pdf";
    writeFile(urf, urfFile(0, {photoPage(30, 40, 24, 1, 7), photoPage(40, 30, 8, 0, 8),
                               photoPage(33, 44, 48, 5, 9), photoPage(30, 40, 32, 6, 10),
                               photoPage(30, 40, 24, 1, 11)}));
    ASSERT_EQ(
        urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, reverse), 0);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.pdf"});
    EXPECT_TRUE(qpdfCheck(pdf));
    fs::remove(dir_ / "qpdf.txt");

    const std::string s = text(pdf);
    const std::size_t sx = s.rfind("startxref\n");
    ASSERT_NE(sx, std::string::npos);
    const std::size_t xref = std::stoull(s.substr(sx + 10));
    ASSERT_EQ(s.compare(xref, 10, "xref\n0 30\n"), 0);
    for (int i = 1; i < 30; ++i)
    {
      const std::size_t off =
          std::stoull(s.substr(xref + 10 + 20 * static_cast<std::size_t>(i), 10));
      const std::string opens = std::to_string(i) + " 0 obj\n";
      EXPECT_EQ(s.compare(off, opens.size(), opens), 0) << "object " << i;
      EXPECT_EQ(s[off - 1], '\n') << "object " << i;
    }
    // The page tree lists the pages in the document's order; the images are numbered in
    // the order they were decoded.
    EXPECT_NE(s.find(reverse ? "/Kids [23 0 R 18 0 R 13 0 R 8 0 R 3 0 R] /Count 5"
                             : "/Kids [3 0 R 8 0 R 13 0 R 18 0 R 23 0 R] /Count 5"),
              std::string::npos);
    RenderedPage first = renderPdfPage(pdf, 0, 72);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.pageCount, 5);
    EXPECT_EQ(first.boxWidth, 33) << "the largest shorter side";
    EXPECT_EQ(first.boxHeight, 44) << "the largest longer side";
    fs::remove(pdf);
  }
}

// A child process converts under a file size limit that lets every bitmap through but stops
// the PDF inside page k: the conversion fails, leaving the URF and nothing else (no
// bitmap, no partial PDF, no temporary file) and an existing file at the PDF's name as it was.
TEST_F(StreamedPdf, WriteFailingOnPageKLeavesNothing)
{
  // Incompressible 200 x 200 colour pages: each adds 120 kB to the PDF.
  std::vector<UrfPage> pages;
  for (std::uint32_t i = 0; i < 5; ++i)
  {
    UrfPage p;
    p.width = p.height = 200;
    p.data = encodeLiteral(noise(200 * 200 * 3, 100 + i), 200, 200, 3);
    pages.push_back(p);
  }
  const fs::path urf = dir_ / "job.urf";
  const fs::path pdf = dir_ / "job.pdf";
  for (int k = 1; k <= 3; ++k)
  {
    SCOPED_TRACE("page " + std::to_string(k));
    writeFile(urf, urfFile(5, pages));
    writeText(pdf, "claimed");
    const rlim_t limit = 120000 * static_cast<rlim_t>(k) + 60000;
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl
      {
        limit, limit
      };
      setrlimit(RLIMIT_FSIZE, &rl);
      _exit(urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 1));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"job.pdf", "job.urf"}));
    EXPECT_EQ(text(pdf), "claimed");
  }
}

// Memory that runs out is a failed conversion, not the end of the process: a child
// process whose address space is limited to a little more than it uses converts a page
// whose image needs 60 MB.
TEST_F(StreamedPdf, AllocationFailureFailsTheConversion)
{
  UrfPage page;
  page.width = 4000;
  page.height = 5000;
  page.data = encodeWhite(5000);
  const fs::path urf = dir_ / "job.urf";
  const fs::path pdf = dir_ / "job.pdf";
  writeFile(urf, urfFile(1, {page}));
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    long vm = -1;
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key)
    {
      if (key == "VmSize:")
      {
        in >> vm;
        break;
      }
      std::getline(in, key);
    }
    const rlim_t limit = static_cast<rlim_t>(vm + 40 * 1024) * 1024;
    struct rlimit rl
    {
      limit, limit
    };
    if (vm < 0 || setrlimit(RLIMIT_AS, &rl) != 0)
      _exit(3);
    urf_status status = urf_status::complete;
    const int rc =
        urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 1, &status);
    _exit(rc == 1 && status == urf_status::write_error ? 0 : rc == 0 ? 4 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"job.urf"});
}

// A long document streams through to its last page. How its peak memory stays flat as the
// page count grows is measured by bench_urf, without the sanitizers' allocator in the way.
TEST_F(StreamedPdf, FortyPagesConvertToTheLastPage)
{
  UrfPage page = bandedPage(1700, 2200);
  const fs::path urf = dir_ / "job.urf";
  const fs::path pdf = dir_ / "job.pdf";
  writeFile(urf, urfFile(0, std::vector<UrfPage>(40, page)));
  ASSERT_EQ(urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 1), 0);
  RenderedPage last = renderPdfPage(pdf, 39, 9);
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.pageCount, 40);
}

} // namespace
