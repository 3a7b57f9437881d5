// Document fixtures the tests share: PDFs, URF streams and pictures made and read back.
#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <mupdf/fitz.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Builds test inputs as byte vectors (URF and PWG raster streams, their row and run encodings, and
// Ghostscript-rendered raster) and reads results back: BMP files are checked field by field with
// GoogleTest expectations, and PDF pages are rasterised to RGB through MuPDF. Whole-file read and
// write helpers and unique temporary directories support both sides. runProgram spawns a child
// with a merged environment and redirected standard streams, then polls it until it exits or a
// deadline passes. ghostscriptRaster depends on writeText, runProgram and readFile in that order.
extern char **environ;

namespace testsupport {

namespace {

// Appends v most significant byte first, as the URF and PWG headers require; for example
// 0x00000258 becomes 00 00 02 58.
void putBe32(Bytes &b, std::uint32_t v)
{
  b.push_back(static_cast<unsigned char>(v >> 24));
  b.push_back(static_cast<unsigned char>(v >> 16));
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// Reads four bytes at `at` least significant first, the byte order of BMP header fields; the
// caller must ensure at + 3 is in range.
std::uint32_t le32(const Bytes &b, std::size_t at)
{
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

} // namespace

// The page count is written as given rather than taken from pages.size(), so a test can declare
// more or fewer pages than it supplies.
Bytes urfFile(std::uint32_t pageCount, const std::vector<UrfPage> &pages)
{
  Bytes out = {'U', 'N', 'I', 'R', 'A', 'S', 'T', 0};
  putBe32(out, pageCount);
  // Each page gets a 32-byte header (four single bytes, 8 zero bytes, width, height and dpi, then
  // 8 more zero bytes) followed by its data as given.
  for (const UrfPage &p : pages)
  {
    out.push_back(static_cast<unsigned char>(p.bits));
    out.push_back(static_cast<unsigned char>(p.colourSpace));
    out.push_back(static_cast<unsigned char>(p.duplex));
    out.push_back(0);
    out.insert(out.end(), 8, 0);
    putBe32(out, p.width);
    putBe32(out, p.height);
    putBe32(out, p.dpi);
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
  return out;
}

Bytes pwgFile(const std::vector<PwgPage> &pages)
{
  Bytes out = {'R', 'a', 'S', '2'};
  for (const PwgPage &p : pages)
  {
    // Each page header is 1796 bytes, with all fields not set below left zero.
    Bytes header(1796, 0);
    // At most 63 bytes of the name are copied, so at least one zero byte always ends it.
    std::copy(p.name.begin(), p.name.begin() + std::min<std::size_t>(p.name.size(), 63),
              header.begin());
    const auto put = [&header](std::size_t offset, std::uint32_t v) {
      header[offset] = static_cast<unsigned char>(v >> 24);
      header[offset + 1] = static_cast<unsigned char>(v >> 16);
      header[offset + 2] = static_cast<unsigned char>(v >> 8);
      header[offset + 3] = static_cast<unsigned char>(v);
    };
    put(276, p.xdpi);
    put(280, p.ydpi);
    put(372, p.width);
    put(376, p.height);
    put(384, p.bitsPerColor);
    put(388, p.bitsPerPixel);
    // A zero bytesPerLine is derived from the width, for example 100 pixels at 24 bits gives 300.
    put(392, p.bytesPerLine ? p.bytesPerLine : p.width * p.bitsPerPixel / 8);
    put(396, p.colorOrder);
    put(400, p.colourSpace);
    // The colour count is bitsPerPixel divided by bitsPerColor, with 0 written instead when
    // bitsPerColor is 0 to avoid dividing by zero.
    put(420, p.bitsPerColor ? p.bitsPerPixel / p.bitsPerColor : 0);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
  return out;
}

Bytes encodeLiteral(const Bytes &pixels, std::uint32_t width, std::uint32_t height,
                    unsigned pixelBytes)
{
  Bytes out;
  for (std::uint32_t y = 0; y < height; ++y)
  {
    // A zero row-repeat byte means each row is written once.
    out.push_back(0);
    std::uint32_t x = 0;
    while (x < width)
    {
      std::uint32_t n = std::min<std::uint32_t>(128, width - x);
      // 257 - 1 does not fit in a byte, so a lone pixel is written as a repeat count of one
      // (0x00), which yields the same single pixel.
      if (n == 1)
        out.push_back(0x00);
      else
        out.push_back(static_cast<unsigned char>(257 - n));
      // Assumes pixels holds at least width * height * pixelBytes bytes, packed row by row.
      const unsigned char *src =
          pixels.data() + (static_cast<std::size_t>(y) * width + x) * pixelBytes;
      out.insert(out.end(), src, src + static_cast<std::size_t>(n) * pixelBytes);
      x += n;
    }
  }
  return out;
}

Bytes encodeWhite(std::uint32_t height)
{
  Bytes out;
  // Rows go in groups of up to 256 under a single repeat byte of rows - 1, each followed by 0x80
  // for an all-white line; for example height 600 gives groups 256, 256 and 88, written FF 80 FF
  // 80 57 80.
  for (std::uint32_t y = 0; y < height; y += 256)
  {
    std::uint32_t rows = std::min<std::uint32_t>(256, height - y);
    out.push_back(static_cast<unsigned char>(rows - 1));
    out.push_back(0x80);
  }
  return out;
}

Bytes encodeWhiteRuns(std::uint32_t width, std::uint32_t height, unsigned pixelBytes)
{
  Bytes out;
  for (std::uint32_t y = 0; y < height; y += 256)
  {
    std::uint32_t rows = std::min<std::uint32_t>(256, height - y);
    out.push_back(static_cast<unsigned char>(rows - 1));
    // Each line is spelled out as repeat runs of up to 128 pixels, each run being its count minus
    // one and then one pixel of 0xFF bytes; a width of 300 gives counts 7F, 7F and 2B.
    for (std::uint32_t x = 0; x < width; x += 128)
    {
      std::uint32_t run = std::min<std::uint32_t>(128, width - x);
      out.push_back(static_cast<unsigned char>(run - 1));
      out.insert(out.end(), pixelBytes, 0xFF);
    }
  }
  return out;
}

Bytes ghostscriptRaster(const fs::path &dir, const std::string &postscript, const char *device,
                        int dpi, int colourSpace)
{
  const fs::path ps = dir / "source.ps";
  const fs::path out = dir / "source.raster";
  writeText(ps, postscript);
  // Runs gs with the default timeout; any nonzero or failed run yields an empty result, and both
  // temporary files are removed either way.
  int rc = runProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                       std::string("-sDEVICE=") + device, "-r" + std::to_string(dpi),
                       "-dcupsColorSpace=" + std::to_string(colourSpace), "-dcupsBitsPerColor=8",
                       "-sPAPERSIZE=letter", "-dFIXEDMEDIA", "-sOutputFile=" + out.string(),
                       ps.string()},
                      {}, "", "");
  Bytes raster = rc == 0 ? readFile(out) : Bytes();
  fs::remove(ps);
  fs::remove(out);
  return raster;
}

Image readBmp(const fs::path &path, std::uint32_t *dpi)
{
  Image img;
  Bytes b = readFile(path);
  // 54 bytes is the 14-byte file header plus the 40-byte info header that is checked below.
  if (b.size() < 54)
  {
    ADD_FAILURE() << path << ": too short for a bitmap";
    return img;
  }
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b, 2), b.size()) << "file size field";
  EXPECT_EQ(le32(b, 6), 0u);
  EXPECT_EQ(le32(b, 14), 40u);
  std::uint32_t w = le32(b, 18);
  std::uint32_t h = le32(b, 22);
  unsigned bpp = b[28] | (b[29] << 8);
  EXPECT_EQ(b[26] | (b[27] << 8), 1) << "planes";
  EXPECT_EQ(le32(b, 30), 0u) << "compression";
  EXPECT_EQ(le32(b, 38), le32(b, 42)) << "resolutions";
  if (dpi)
    *dpi = le32(b, 38);
  // Mismatched fields only record failures and parsing continues; only a short file or a size
  // disagreeing with the header returns an empty Image.
  EXPECT_TRUE(bpp == 8 || bpp == 24) << bpp;
  const unsigned comps = bpp / 8;
  // Rows are padded to four bytes, so a 5-pixel 24-bit row takes 15 bytes rounded up to 16.
  const std::uint32_t stride = (w * comps + 3) & ~3u;
  // The 8-bit layout places a 256-entry, 4-byte palette after the header, giving 54 + 1024 = 1078.
  const std::uint32_t offset = comps == 1 ? 1078 : 54;
  EXPECT_EQ(le32(b, 10), offset);
  EXPECT_EQ(le32(b, 34), stride * h) << "image size";
  EXPECT_EQ(le32(b, 46), comps == 1 ? 256u : 0u);
  EXPECT_EQ(le32(b, 50), 0u);
  if (b.size() != offset + static_cast<std::size_t>(stride) * h)
  {
    ADD_FAILURE() << path << ": size " << b.size() << " does not match its header";
    return img;
  }
  if (comps == 1)
  {
    // The palette must be the identity grey ramp so that pixel values can be read as grey levels
    // directly.
    for (int i = 0; i < 256; ++i)
    {
      const unsigned char *e = b.data() + 54 + 4 * i;
      if (e[0] != i || e[1] != i || e[2] != i || e[3] != 0)
      {
        ADD_FAILURE() << "palette entry " << i;
        break;
      }
    }
  }
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.components = static_cast<int>(comps);
  img.pixels.resize(static_cast<std::size_t>(w) * h * comps);
  for (std::uint32_t y = 0; y < h; ++y)
  {
    // BMP stores rows bottom-up, so output row y comes from stored row h - 1 - y.
    const unsigned char *row = b.data() + offset + static_cast<std::size_t>(h - 1 - y) * stride;
    unsigned char *out = img.pixels.data() + static_cast<std::size_t>(y) * w * comps;
    for (std::uint32_t x = 0; x < w; ++x)
    {
      if (comps == 1)
      {
        out[x] = row[x];
      }
      else
      {
        // Stored pixels are blue, green, red, so the first and third bytes are swapped to give
        // RGB.
        out[3 * x] = row[3 * x + 2];
        out[3 * x + 1] = row[3 * x + 1];
        out[3 * x + 2] = row[3 * x];
      }
    }
    for (std::uint32_t pad = w * comps; pad < stride; ++pad)
      EXPECT_EQ(row[pad], 0xFF) << "row padding stays white";
  }
  return img;
}

Bytes readFile(const fs::path &path)
{
  // Opening at the end lets tellg give the size; an unopenable file returns empty, which looks the
  // same as an empty file.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  Bytes data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // Shrinks to the bytes actually read if the read came up short.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void writeFile(const fs::path &path, const Bytes &data)
{
  // Write errors are not reported; an existing file is truncated.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writeText(const fs::path &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path makeTempDir(const std::string &tag)
{
  std::string templ = (fs::temp_directory_path() / ("velmora-" + tag + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, and an empty path signals failure.
  if (!mkdtemp(templ.data()))
    return {};
  return templ;
}

RenderedPage renderPdfPage(const fs::path &pdf, int page, double dpi)
{
  RenderedPage r;
  fz_context *ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (!ctx)
    return r;
  fz_document *doc = nullptr;
  fz_page *pg = nullptr;
  fz_pixmap *pix = nullptr;
  // fz_var keeps these pointers valid across the longjmp that fz_try uses when an error is thrown.
  fz_var(doc);
  fz_var(pg);
  fz_var(pix);
  fz_try(ctx)
  {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, pdf.c_str());
    r.pageCount = fz_count_pages(ctx, doc);
    // fz_load_page takes a zero-based page number.
    pg = fz_load_page(ctx, doc, page);
    fz_rect box = fz_bound_page(ctx, pg);
    r.boxWidth = box.x1 - box.x0;
    r.boxHeight = box.y1 - box.y0;
    // PDF units are 1/72 inch, so 150 dpi scales by about 2.083.
    fz_matrix m = fz_scale(static_cast<float>(dpi / 72.0), static_cast<float>(dpi / 72.0));
    pix = fz_new_pixmap_from_page(ctx, pg, m, fz_device_rgb(ctx), 0);
    int w = fz_pixmap_width(ctx, pix);
    int h = fz_pixmap_height(ctx, pix);
    int n = fz_pixmap_components(ctx, pix);
    std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    const unsigned char *s = fz_pixmap_samples(ctx, pix);
    r.image.width = w;
    r.image.height = h;
    r.image.components = 3;
    r.image.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    // Copying pixel by pixel through the stride and component count drops any row padding and
    // extra components, leaving packed RGB.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::memcpy(&r.image.pixels[(static_cast<std::size_t>(y) * w + x) * 3],
                    s + y * stride + x * n, 3);
    r.ok = true;
  }
  fz_always(ctx)
  {
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, pg);
    fz_drop_document(ctx, doc);
  }
  // On error, pageCount and the box sizes may already hold values even though ok is false.
  fz_catch(ctx)
  {
    r.ok = false;
  }
  fz_drop_context(ctx);
  return r;
}

int runProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               const std::string &stdinPath, const std::string &stdoutPath,
               const std::string &stderrPath, int timeoutSeconds)
{
  std::vector<std::string> envStrings;
  // Inherited variables whose keys env overrides are dropped, and the overrides are appended
  // afterwards, so each key appears once.
  for (char **e = environ; *e; ++e)
  {
    std::string s = *e;
    std::string key = s.substr(0, s.find('='));
    if (!env.count(key))
      envStrings.push_back(s);
  }
  for (const auto &[k, v] : env)
    envStrings.push_back(k + "=" + v);
  // envp and argp point into envStrings and args, which must outlive the spawn; argv is copied
  // only to get writable char pointers.
  std::vector<char *> envp;
  for (std::string &s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (std::string &s : args)
    argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty path connects that stream to /dev/null; output files are created or truncated.
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path such as /usr/bin/gs.
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  // Polls every 5 ms; past the deadline the child is killed and reaped so no zombie is left.
  for (;;)
  {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid)
      break;
    if (w < 0)
      return -1;
    if (std::chrono::steady_clock::now() > deadline)
    {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed by a signal returns -1, the same value as spawn failure, wait error or timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> listDir(const fs::path &dir)
{
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Sorted because directory iteration order is unspecified; a missing directory makes
  // directory_iterator throw.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace testsupport
