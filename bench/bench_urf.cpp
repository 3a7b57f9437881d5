// Apple raster (URF) and PWG raster to PDF conversion side by side with cups-filters'
// rastertopdf, on the same pages:
//   - a 10-page 300 dpi letter sRGB document (text, a title bar, gradients and a disc),
//     rendered to CUPS raster by the CUPS filters (Ghostscript's pdfwrite, gstoraster);
//   - a 10-page 300 dpi letter sRGB photograph-like document (smooth colour fields with
//     noise), written as CUPS raster through libcups.
// rastertopdf reads the CUPS raster; Velmora converts the same pages as Apple raster and as
// PWG raster, both made from that raster by CUPS's rastertopwg. Each conversion runs in a child
// process of its own (Velmora's through this program with "--convert"), timed from start to exit,
// its peak memory taken from the child's resource usage. Figures are the best of a few runs; the
// ratios are Velmora's over rastertopdf's. Velmora also converts the 20-page document made
// of the 10 pages twice, to show that its peak memory does not grow with the page count.
//
// The folder is VELMORA_BENCH_DIR if set, else a new folder under the system's temporary
// folder (removed afterwards).
#include "conversion/urf_conversion.h"

#include <cups/raster.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 10;
constexpr int kRuns = 3;
constexpr std::uint32_t kWidth = 2550;  // 8.5 in at 300 dpi
constexpr std::uint32_t kHeight = 3300; // 11 in at 300 dpi

const char kGs[] = "/usr/bin/gs";
const char kGsToRaster[] = "/usr/lib/cups/filter/gstoraster";
const char kRasterToPwg[] = "/usr/lib/cups/filter/rastertopwg";
const char kRasterToPdf[] = "/usr/lib/cups/filter/rastertopdf";

using Clock = std::chrono::steady_clock;

struct Run
{
  bool ok = false;
  double seconds = 0;
  long peakKb = 0;
};

// Runs a program with stdin and stdout redirected and extra environment variables; its
// wall time and peak memory.
Run runChild(const std::vector<std::string> &args, const std::string &in, const std::string &out,
             const std::vector<std::string> &env = {})
{
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e)
    envs.push_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &s : envs)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return r;
  int status = 0;
  struct rusage usage
  {};
  if (wait4(pid, &status, 0, &usage) != pid)
    return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peakKb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The best time and the largest peak of a few runs.
Run best(const std::vector<Run> &runs)
{
  Run b;
  b.seconds = 1e9;
  b.ok = !runs.empty();
  for (const Run &r : runs)
  {
    b.ok = b.ok && r.ok;
    b.seconds = std::min(b.seconds, r.seconds);
    b.peakKb = std::max(b.peakKb, r.peakKb);
  }
  return b;
}

void writeText(const fs::path &p, const std::string &s)
{
  std::ofstream(p, std::ios::binary) << s;
}

// A PPD for gstoraster: letter, 300 dpi, 8-bit sRGB (CUPS colour space 19).
std::string letterPpd()
{
  return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: "
         "English\n"
         "*LanguageEncoding: ISOLatin1\n*PCFileName: \"BENCH.PPD\"\n*Manufacturer: \"Bench\"\n"
         "*Product: \"(Bench)\"\n*ModelName: \"Bench\"\n*ShortNickName: \"Bench\"\n*NickName: "
         "\"Bench\"\n"
         "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: "
         "True\n*DefaultColorSpace: RGB\n"
         "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: "
         "Type42\n"
         "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup "
         "*PageSize\n*DefaultPageSize: Letter\n"
         "*PageSize Letter/Letter: \"<</PageSize[612 792]/ImagingBBox "
         "null>>setpagedevice\"\n*CloseUI: *PageSize\n"
         "*OpenUI *PageRegion/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
         "*DefaultPageRegion: Letter\n*PageRegion Letter/Letter: \"<</PageSize[612 "
         "792]/ImagingBBox null>>setpagedevice\"\n"
         "*CloseUI: *PageRegion\n*DefaultImageableArea: Letter\n*ImageableArea Letter/Letter: \"0 "
         "0 612 792\"\n"
         "*DefaultPaperDimension: Letter\n*PaperDimension Letter/Letter: \"612 792\"\n"
         "*OpenUI *ColorModel/Color Mode: PickOne\n*OrderDependency: 10 AnySetup *ColorModel\n"
         "*DefaultColorModel: RGB\n*ColorModel RGB/RGB: \"<</cupsColorSpace 19/cupsBitsPerColor "
         "8/cupsColorOrder 0"
         "/cupsCompression 0>>setpagedevice\"\n*CloseUI: *ColorModel\n*OpenUI "
         "*Resolution/Resolution: PickOne\n"
         "*OrderDependency: 10 AnySetup *Resolution\n*DefaultResolution: 300dpi\n"
         "*Resolution 300dpi/300 dpi: \"<</HWResolution[300 300]>>setpagedevice\"\n*CloseUI: "
         "*Resolution\n";
}

// Ten pages of a report: a title bar, forty lines of text, a row of gradient bars, a disc.
std::string reportPostScript()
{
  std::string ps = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 612 792\n%%Pages: 10\n%%EndComments\n";
  for (int p = 1; p <= kPages; ++p)
  {
    const std::string n = std::to_string(p);
    ps += "%%Page: " + n + " " + n + "\n<< /PageSize [612 792] >> setpagedevice\n";
    ps += "0.2 0.3 0.7 setrgbcolor 72 700 468 40 rectfill 1 1 1 setrgbcolor "
          "/Helvetica-Bold findfont 22 scalefont setfont 90 712 moveto (Report page " +
          n + ") show\n";
    ps += "/Helvetica findfont 10 scalefont setfont 0 setgray\n";
    for (int i = 0; i < 40; ++i)
      ps += "72 " + std::to_string(670 - i * 12) + " moveto (Line " + std::to_string(i) +
            " of page " + n +
            ": The quick brown fox jumps over the lazy dog 0123456789 lorem ipsum) show\n";
    ps += "0 10 200 { /x exch def x 200 div 0.5 1 x 200 div sub setrgbcolor 72 x add 100 10 150 "
          "rectfill } for\n";
    ps += "0.9 0.1 0.1 setrgbcolor newpath 450 175 60 0 360 arc fill\nshowpage\n";
  }
  return ps + "%%EOF\n";
}

// Ten photograph-like pages as CUPS raster: smooth colour fields with noise, each page a
// little different.
bool writePhotoRaster(const fs::path &path)
{
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  bool ok = r != nullptr;
  std::vector<unsigned char> row(kWidth * 3);
  std::vector<double> sinX(kWidth), cosX(kWidth), sin2X(kWidth);
  for (std::uint32_t x = 0; x < kWidth; ++x)
  {
    sinX[x] = std::sin(x / 180.0);
    cosX[x] = x / 500.0;
    sin2X[x] = std::sin(x / 90.0);
  }
  std::uint32_t state = 12345;
  for (int p = 0; p < kPages && ok; ++p)
  {
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.MediaClass, "PwgRaster");
    h.HWResolution[0] = h.HWResolution[1] = 300;
    h.PageSize[0] = 612;
    h.PageSize[1] = 792;
    h.ImagingBoundingBox[2] = 612;
    h.ImagingBoundingBox[3] = 792;
    h.cupsPageSize[0] = 612;
    h.cupsPageSize[1] = 792;
    h.cupsImagingBBox[2] = 612;
    h.cupsImagingBBox[3] = 792;
    h.NumCopies = 1;
    h.cupsWidth = kWidth;
    h.cupsHeight = kHeight;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 24;
    h.cupsBytesPerLine = kWidth * 3;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_SRGB;
    h.cupsNumColors = 3;
    ok = cupsRasterWriteHeader2(r, &h) != 0;
    for (std::uint32_t y = 0; y < kHeight && ok; ++y)
    {
      const double cb = std::cos(y / 150.0);
      for (std::uint32_t x = 0; x < kWidth; ++x)
      {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 13) - 6;
        const double red = 128 + 60 * sinX[x] + 40 * std::cos(y / 230.0 + cosX[x]);
        const double green = 128 + 70 * std::sin((x + y) / 310.0);
        const double blue = 128 + 50 * cb - 30 * sin2X[x];
        row[x * 3] =
            static_cast<unsigned char>(std::clamp(static_cast<int>(red) + noise + p * 3, 0, 255));
        row[x * 3 + 1] =
            static_cast<unsigned char>(std::clamp(static_cast<int>(green) + noise, 0, 255));
        row[x * 3 + 2] =
            static_cast<unsigned char>(std::clamp(static_cast<int>(blue) + noise, 0, 255));
      }
      ok = cupsRasterWritePixels(r, row.data(), static_cast<unsigned>(row.size())) == row.size();
    }
  }
  if (r)
    cupsRasterClose(r);
  close(fd);
  return ok;
}

// The same pages twice: the file header (headerBytes; Apple raster's page count set to 0,
// read to the end) once, the pages of the document appended twice. Copied in blocks: this
// process's own peak memory would be inherited by the children it starts.
bool doubleRaster(const fs::path &in, const fs::path &out, std::size_t headerBytes)
{
  std::ofstream dst(out, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (int copy = 0; copy < 2; ++copy)
  {
    std::ifstream src(in, std::ios::binary);
    char header[12];
    if (!src.read(header, static_cast<std::streamsize>(headerBytes)))
      return false;
    if (copy == 0)
    {
      if (headerBytes == 12)
        std::memset(header + 8, 0, 4);
      dst.write(header, static_cast<std::streamsize>(headerBytes));
    }
    while (src.read(block.data(), static_cast<std::streamsize>(block.size())) || src.gcount() > 0)
      dst.write(block.data(), src.gcount());
  }
  return static_cast<bool>(dst);
}

struct Figures
{
  Run ours;
  Run theirs;
  std::uintmax_t ourBytes = 0;
  std::uintmax_t theirBytes = 0;
  Run oursDoubled;
};

// ras is the CUPS raster rastertopdf reads; urf the same pages as Apple raster or PWG raster.
Figures measure(const std::string &self, const fs::path &dir, const fs::path &ras,
                const fs::path &urf)
{
  const bool pwg = urf.extension() == ".pwg";
  Figures f;
  const fs::path theirPdf = dir / "rastertopdf.pdf";
  const fs::path ourPdf = dir / "velmora.pdf";
  std::vector<Run> theirs, ours, doubled;
  for (int run = 0; run < kRuns; ++run)
  {
    theirs.push_back(
        runChild({kRasterToPdf, "1", "bench", "bench", "1", ""}, ras.string(), theirPdf.string()));
    const fs::path copy = dir / (pwg ? "job.pwg" : "job.urf");
    fs::copy_file(urf, copy, fs::copy_options::overwrite_existing);
    fs::remove(ourPdf);
    ours.push_back(runChild({self, "--convert", copy.string(), ourPdf.string()}, "", ""));
  }
  f.theirs = best(theirs);
  f.ours = best(ours);
  f.theirBytes = fs::exists(theirPdf) ? fs::file_size(theirPdf) : 0;
  f.ourBytes = fs::exists(ourPdf) ? fs::file_size(ourPdf) : 0;
  const fs::path twice = dir / (pwg ? "twice.pwg" : "twice.urf");
  if (doubleRaster(urf, dir / "twice-source.urf", pwg ? 4 : 12))
  {
    fs::copy_file(dir / "twice-source.urf", twice, fs::copy_options::overwrite_existing);
    fs::remove(ourPdf);
    doubled.push_back(runChild({self, "--convert", twice.string(), ourPdf.string()}, "", ""));
    f.oursDoubled = best(doubled);
  }
  fs::remove(dir / "twice-source.urf");
  fs::remove(theirPdf);
  fs::remove(ourPdf);
  return f;
}

void report(const char *name, const Figures &f)
{
  const double ourRate = kPages / f.ours.seconds;
  const double theirRate = kPages / f.theirs.seconds;
  std::printf("%s\n", name);
  std::printf("  rastertopdf: %.2f pages/s (%.3f s), %.2f MB, peak %.1f MB%s\n", theirRate,
              f.theirs.seconds, f.theirBytes / 1e6, f.theirs.peakKb / 1024.0,
              f.theirs.ok ? "" : " (FAILED)");
  std::printf("  Velmora:     %.2f pages/s (%.3f s), %.2f MB, peak %.1f MB%s\n", ourRate,
              f.ours.seconds, f.ourBytes / 1e6, f.ours.peakKb / 1024.0,
              f.ours.ok ? "" : " (FAILED)");
  std::printf(
      "  ratios (Velmora / rastertopdf): speed %.2fx (target >= 1.5), size %.2fx (target <= 1.25), "
      "peak memory %.2fx (target <= 2)\n",
      ourRate / theirRate, static_cast<double>(f.ourBytes) / static_cast<double>(f.theirBytes),
      static_cast<double>(f.ours.peakKb) / static_cast<double>(f.theirs.peakKb));
  std::printf("  Velmora on the 20-page document (the 10 pages twice): peak %.1f MB (%.2fx the "
              "10-page peak)%s\n",
              f.oursDoubled.peakKb / 1024.0,
              static_cast<double>(f.oursDoubled.peakKb) / static_cast<double>(f.ours.peakKb),
              f.oursDoubled.ok ? "" : " (FAILED)");
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0)
    return urf_to_pdf(argv[2], argv[3], 0, 0, nullptr, nullptr, nullptr, nullptr, 1) == 0 ? 0 : 1;
  for (const char *tool : {kGs, kGsToRaster, kRasterToPwg, kRasterToPdf})
  {
    if (access(tool, X_OK) != 0)
    {
      std::printf("%s is missing (scripts/setup-deps.sh installs it)\n", tool);
      return 1;
    }
  }
  fs::path dir;
  bool own = false;
  if (const char *d = std::getenv("VELMORA_BENCH_DIR"))
  {
    dir = d;
    fs::create_directories(dir);
  }
  else
  {
    std::string templ = (fs::temp_directory_path() / "velmora-bench-urf-XXXXXX").string();
    if (!mkdtemp(templ.data()))
    {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
    own = true;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path ppd = dir / "bench.ppd";
  writeText(ppd, letterPpd());
  const std::vector<std::string> env = {"PPD=" + ppd.string(), "FINAL_CONTENT_TYPE=image/urf"};

  // The report: PostScript -> PDF -> CUPS raster (gstoraster) -> Apple raster (rastertopwg).
  writeText(dir / "report.ps", reportPostScript());
  bool ok =
      runChild({kGs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                "-sOutputFile=" + (dir / "report.pdf").string(), (dir / "report.ps").string()},
               "", "")
          .ok;
  ok = ok && runChild({kGsToRaster, "1", "bench", "report", "1", "", (dir / "report.pdf").string()},
                      "", (dir / "report.ras").string(), env)
                 .ok;
  ok =
      ok && runChild({kRasterToPwg, "1", "bench", "report", "1", "", (dir / "report.ras").string()},
                     "", (dir / "report.urf").string(), env)
                .ok;
  // The photographs: CUPS raster through libcups -> Apple raster (rastertopwg).
  ok = ok && writePhotoRaster(dir / "photo.ras");
  ok = ok && runChild({kRasterToPwg, "1", "bench", "photo", "1", "", (dir / "photo.ras").string()},
                      "", (dir / "photo.urf").string(), env)
                 .ok;
  // The same pages as PWG raster.
  const std::vector<std::string> pwgEnv = {"PPD=" + ppd.string(),
                                           "FINAL_CONTENT_TYPE=image/pwg-raster"};
  ok =
      ok && runChild({kRasterToPwg, "1", "bench", "report", "1", "", (dir / "report.ras").string()},
                     "", (dir / "report.pwg").string(), pwgEnv)
                .ok;
  ok = ok && runChild({kRasterToPwg, "1", "bench", "photo", "1", "", (dir / "photo.ras").string()},
                      "", (dir / "photo.pwg").string(), pwgEnv)
                 .ok;
  if (!ok)
  {
    std::printf("could not make the benchmark documents\n");
    return 1;
  }
  std::printf("input: %d pages %ux%u at 300 dpi, sRGB 24-bit; CUPS raster %.1f MB per document; "
              "Apple raster %.1f MB (report), %.1f MB (photographs); best of %d runs\n",
              kPages, kWidth, kHeight, fs::file_size(dir / "report.ras") / 1e6,
              fs::file_size(dir / "report.urf") / 1e6, fs::file_size(dir / "photo.urf") / 1e6,
              kRuns);
  report("report (CUPS raster filters):",
         measure(self, dir, dir / "report.ras", dir / "report.urf"));
  report("photographs:", measure(self, dir, dir / "photo.ras", dir / "photo.urf"));
  report("report as PWG raster:", measure(self, dir, dir / "report.ras", dir / "report.pwg"));
  report("photographs as PWG raster:", measure(self, dir, dir / "photo.ras", dir / "photo.pwg"));

  for (const char *name :
       {"bench.ppd", "report.ps", "report.pdf", "report.ras", "report.urf", "photo.ras",
        "photo.urf", "job.urf", "twice.urf", "report.pwg", "photo.pwg", "job.pwg", "twice.pwg"})
    fs::remove(dir / name);
  if (own)
    fs::remove_all(dir);
  return 0;
}
