// URF to PDF conversion speed and memory: converts a 10-page 300 dpi letter-size sRGB URF
// document and prints pages per second, output MB/s and peak memory, next to the time dd
// takes to write the same number of bytes into the same folder. Each figure is the best of
// a few runs, the conversion's and dd's alike, so that both run with a warm page cache.
//
// It also times the file traffic the conversion cannot avoid, with no pixel work at all:
// each page's bitmap written and read back into fresh memory (the in-memory document), the
// PDF's bytes written and the bitmaps deleted. That is the floor of any conversion that
// goes through bitmap files and keeps the document in memory.
//
// The folder is VELMORA_BENCH_DIR if set, else a new folder under the system's temporary
// folder (removed afterwards).
#include "printing/bmp_reader.h"
#include "printing/urf_conversion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 10;
constexpr std::uint32_t kWidth = 2550;   // 8.5 in at 300 dpi
constexpr std::uint32_t kHeight = 3300;  // 11 in at 300 dpi
constexpr std::uint32_t kDpi = 300;

using Clock = std::chrono::steady_clock;

void putBe32(std::string &s, std::uint32_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8)
    s += static_cast<char>((v >> shift) & 0xFF);
}

// One line of a page that looks like a printed document: margins, a photo band with
// smoothly varying colours, text-like black strokes and flat colour boxes.
void makeLine(int page, std::uint32_t y, std::vector<unsigned char> &rgb)
{
  std::uint32_t state = 2166136261u ^ (y * 16777619u) ^ static_cast<std::uint32_t>(page);
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    unsigned char *p = &rgb[x * 3];
    p[0] = p[1] = p[2] = 0xFF;
    if (x < 150 || x >= kWidth - 150 || y < 150 || y >= kHeight - 150)
      continue;  // white margins
    if (y >= 300 && y < 1500) {  // photo: gradients with a little noise
      state = state * 1103515245u + 12345u;
      int noise = static_cast<int>((state >> 16) & 7) - 3;
      p[0] = static_cast<unsigned char>(std::clamp<int>(static_cast<int>((x * 255) / kWidth) + noise, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp<int>(static_cast<int>((y * 255) / 1500) + noise, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp<int>(128 + page * 10 + noise, 0, 255));
    } else if (y >= 1600 && y < 2800 && (y / 40) % 2 == 0) {  // text lines
      if (((x / 13) * 7 + y / 40 + static_cast<std::uint32_t>(page)) % 5 < 3 && (x % 13) < 9)
        p[0] = p[1] = p[2] = 0;
    } else if (y >= 2900 && y < 3100 && x < 1200) {  // a flat box
      p[0] = 30;
      p[1] = 90;
      p[2] = 200;
    }
  }
}

// Encodes one line: runs of equal pixels as repeat codes, the rest as literal runs.
void encodeLine(const std::vector<unsigned char> &rgb, std::string &out)
{
  auto same = [&rgb](std::uint32_t a, std::uint32_t b) { return std::memcmp(&rgb[a * 3], &rgb[b * 3], 3) == 0; };
  std::uint32_t x = 0;
  while (x < kWidth) {
    std::uint32_t run = 1;
    while (x + run < kWidth && run < 128 && same(x, x + run))
      ++run;
    if (run >= 2 || x + 1 == kWidth) {
      bool restWhite = rgb[x * 3] == 0xFF && rgb[x * 3 + 1] == 0xFF && rgb[x * 3 + 2] == 0xFF;
      for (std::uint32_t i = x; restWhite && i < kWidth; ++i)
        restWhite = rgb[i * 3] == 0xFF && rgb[i * 3 + 1] == 0xFF && rgb[i * 3 + 2] == 0xFF;
      if (restWhite) {
        out += static_cast<char>(0x80);
        return;
      }
      out += static_cast<char>(run - 1);
      out.append(reinterpret_cast<const char *>(&rgb[x * 3]), 3);
      x += run;
      continue;
    }
    std::uint32_t lit = 1;
    while (x + lit < kWidth && lit < 128 && !(x + lit + 1 < kWidth && same(x + lit, x + lit + 1)))
      ++lit;
    if (lit == 1) {
      out += static_cast<char>(0);
    } else {
      out += static_cast<char>(257 - lit);
    }
    out.append(reinterpret_cast<const char *>(&rgb[x * 3]), lit * 3);
    x += lit;
  }
}

// Writes the document line by line, with line repeats for identical lines.
bool writeUrf(const fs::path &path)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string head("UNIRAST", 8);
  putBe32(head, kPages);
  out << head;
  std::vector<unsigned char> line(kWidth * 3);
  std::vector<unsigned char> next(kWidth * 3);
  for (int page = 1; page <= kPages; ++page) {
    std::string ph;
    ph += static_cast<char>(24);  // bits per pixel
    ph += static_cast<char>(1);   // sRGB
    ph += static_cast<char>(0);   // simplex
    ph += static_cast<char>(0);
    ph.append(8, '\0');
    putBe32(ph, kWidth);
    putBe32(ph, kHeight);
    putBe32(ph, kDpi);
    ph.append(8, '\0');
    out << ph;
    std::string data;
    std::uint32_t y = 0;
    makeLine(page, 0, line);
    while (y < kHeight) {
      std::uint32_t repeat = 1;
      bool haveNext = false;
      while (y + repeat < kHeight) {
        makeLine(page, y + repeat, next);
        if (next != line || repeat == 256) {
          haveNext = true;
          break;
        }
        ++repeat;
      }
      data += static_cast<char>(repeat - 1);
      encodeLine(line, data);
      y += repeat;
      if (haveNext)
        line.swap(next);
    }
    out << data;
  }
  return static_cast<bool>(out);
}

// Peak resident memory in kB (VmHWM).
long peakKb()
{
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return -1;
}

// Resets the peak so that only the conversion counts (Linux 4.0 and later).
bool resetPeak()
{
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Runs dd writing `bytes` zero bytes to `path` (with sync: and waiting for the disk);
// returns seconds, or -1.
double timeDd(const fs::path &path, std::uintmax_t bytes, bool sync = false)
{
  std::vector<std::string> args = {"dd", "if=/dev/zero", "of=" + path.string(), "bs=1M",
                                   "count=" + std::to_string(bytes), "iflag=count_bytes", "status=none"};
  if (sync)
    args.push_back("conv=fdatasync");
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes the folder's file system's dirty data to the disk, so that every timed run starts
// from the same state: without it the runs before would leave the later ones (dd's) to
// compete with the kernel's write-back of their output.
void settle(const fs::path &dir)
{
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// Writes all n bytes; false on an error.
bool writeAll(int fd, const unsigned char *p, std::size_t n)
{
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The conversion's unavoidable file traffic (see the top of this file); seconds, or -1.
double timeFileTraffic(const fs::path &dir, std::size_t bitmapBytes, std::size_t imageBytes, std::uintmax_t pdfBytes)
{
  std::vector<unsigned char> page(bitmapBytes, 0x5A);
  std::vector<fs::path> names;
  for (int i = 1; i <= kPages; ++i)
    names.push_back(dir / ("bench-floor-" + std::to_string(i) + ".bmp"));
  const fs::path out = dir / "bench-floor.pdf";
  std::vector<unsigned char *> document;
  unlink(out.c_str());
  settle(dir);
  bool ok = true;
  auto t0 = Clock::now();
  for (const fs::path &name : names) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ok = fd >= 0 && writeAll(fd, page.data(), page.size()) && ok;
    if (fd >= 0)
      close(fd);
  }
  for (const fs::path &name : names) {
    auto *image = static_cast<unsigned char *>(large_buffer_allocate(imageBytes));
    document.push_back(image);
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && pread(fd, image, imageBytes, 54) == static_cast<ssize_t>(imageBytes) && ok;
    if (fd >= 0)
      close(fd);
  }
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ok = fd >= 0 && ok;
  std::uintmax_t left = pdfBytes;
  for (unsigned char *image : document) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, imageBytes));
    ok = ok && writeAll(fd, image, n);
    left -= n;
  }
  ok = ok && writeAll(fd, page.data(), static_cast<std::size_t>(left));
  if (fd >= 0)
    close(fd);
  for (unsigned char *image : document)
    large_buffer_free(image, imageBytes);
  for (const fs::path &name : names)
    unlink(name.c_str());
  double t = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? t : -1;
}

} // namespace

int main()
{
  fs::path dir;
  bool own = false;
  if (const char *d = std::getenv("VELMORA_BENCH_DIR")) {
    dir = d;
    fs::create_directories(dir);
  } else {
    std::string templ = (fs::temp_directory_path() / "velmora-bench-urf-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
    own = true;
  }
  const fs::path source = dir / "bench-source.urf";
  const fs::path urf = dir / "bench.urf";
  const fs::path pdf = dir / "bench.pdf";
  if (!writeUrf(source)) {
    std::fprintf(stderr, "can't write %s\n", source.c_str());
    return 1;
  }
  const std::uintmax_t urfBytes = fs::file_size(source);

  // The conversion prints its progress; keep the figures readable.
  std::fflush(stdout);
  FILE *saved = fdopen(dup(fileno(stdout)), "w");
  if (!std::freopen("/dev/null", "w", stdout))
    return 1;

  constexpr int kRuns = 5;
  double best = 1e9;
  long peak = -1;
  bool peakReset = false;
  for (int run = 0; run < kRuns; ++run) {
    // Both the conversion and dd write a new file: replacing one from the run before
    // would add the freeing of its pages to the time.
    fs::copy_file(source, urf, fs::copy_options::overwrite_existing);
    fs::remove(pdf);
    settle(dir);
    peakReset = resetPeak();
    auto t0 = Clock::now();
    int rc = urf_to_pdf(urf.c_str(), pdf.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(saved, "conversion failed\n");
      return 1;
    }
    best = std::min(best, t);
    peak = std::max(peak, peakKb());
  }
  const std::uintmax_t pdfBytes = fs::file_size(pdf);
  fs::remove(pdf);
  double dd = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    fs::remove(dir / "bench-dd.out");
    settle(dir);
    double t = timeDd(dir / "bench-dd.out", pdfBytes);
    if (t >= 0)
      dd = std::min(dd, t);
  }

  const std::size_t stride = (kWidth * 3 + 3) / 4 * 4;
  const std::size_t imageBytes = std::size_t{kWidth} * 3 * kHeight;
  double floor = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    double t = timeFileTraffic(dir, 54 + stride * kHeight, imageBytes, pdfBytes);
    if (t >= 0)
      floor = std::min(floor, t);
  }
  fs::remove(dir / "bench-floor.pdf");

  fs::remove(dir / "bench-dd.out");
  settle(dir);
  const double ddSync = timeDd(dir / "bench-dd.out", pdfBytes, true);
  const double mb = 1e6;
  const double pageBytes = static_cast<double>(kWidth) * kHeight * 3;
  const double limitKb = (2 * pageBytes + static_cast<double>(pdfBytes)) / 1024.0;
  const double outRate = pdfBytes / mb / best;
  const double ddRate = dd < 1e9 ? pdfBytes / mb / dd : 0;
  std::fprintf(saved, "input: %d pages %ux%u at %u dpi, sRGB 24-bit, %.1f MB of URF\n", kPages, kWidth, kHeight,
               kDpi, urfBytes / mb);
  std::fprintf(saved, "conversion: %.3f s (best of %d), %.2f pages/s\n", best, kRuns, kPages / best);
  std::fprintf(saved, "output: %.1f MB of PDF, %.1f MB/s\n", pdfBytes / mb, outRate);
  if (ddRate > 0)
    std::fprintf(saved, "dd writing the same bytes in the same folder: %.3f s (best of %d), %.1f MB/s; conversion at %.0f%% of it (target 30%%)\n",
                 dd, kRuns, ddRate, 100.0 * outRate / ddRate);
  else
    std::fprintf(saved, "dd could not be run\n");
  if (floor < 1e9 && ddRate > 0)
    std::fprintf(saved, "file traffic alone (bitmaps written and read into memory, PDF written, bitmaps deleted): %.3f s, %.1f MB/s of PDF; at %.0f%% of dd\n",
                 floor, pdfBytes / mb / floor, 100.0 * (pdfBytes / mb / floor) / ddRate);
  if (ddSync > 0)
    std::fprintf(saved, "dd with fdatasync (the bytes on the disk): %.3f s, %.1f MB/s; conversion at %.0f%% of it\n",
                 ddSync, pdfBytes / mb / ddSync, 100.0 * outRate / (pdfBytes / mb / ddSync));
  std::fprintf(saved, "peak memory: %.1f MB%s; limit two pages plus the document: %.1f MB (%s)\n", peak / 1024.0,
               peakReset ? "" : " (whole process)", limitKb / 1024.0, peak < limitKb ? "within" : "OVER");
  std::fclose(saved);

  fs::remove(urf);
  fs::remove(pdf);
  fs::remove(source);
  fs::remove(dir / "bench-dd.out");
  if (own)
    fs::remove_all(dir);
  return 0;
}
