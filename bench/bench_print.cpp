// Printing a PDF on a CUPS queue at 600 dpi. The vector path: a 10-page text-and-chart PDF
// handed to the queue as one PDF (bytes handed to CUPS against the source file, time from
// PrintPdfJob's start to the queue having the whole job, peak memory), next to the raster
// path (VELMORA_PRINT_RASTER=1) and `mutool draw -r 600` of the same pages in the same run,
// as ratios; eight jobs at once in each path, peak memory against the memory budget. The
// raster path alone: one Letter page rendered, converted, composed and submitted, next to
// mutool; peak memory against the rendered page plus its converted bitmap; and the time per
// page of 5-, 10- and 20-page jobs.
//
// Needs root (a private cupsd on 127.0.0.1, started by bench/private_cupsd.sh, with a queue
// taking PWG raster into file:/dev/null) and ghostscript and mutool for the documents and
// the peer. Each figure is the best of three runs.
#include "bench/private_cupsd.h"
#include "printing/page_drawing.h"
#include "printing/print_job.h"

#include <cups/cups.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int run(const std::string &command)
{
  return std::system(command.c_str());
}

// A page like a printed report: a heading, a photo-like gradient image, columns of text and
// a chart of filled bars.
void writeDocument(const fs::path &ps, int pages)
{
  std::ofstream out(ps);
  out << "%!PS-Adobe-3.0\n%%Pages: " << pages << "\n%%EndComments\n"
      << "/photo { gsave 72 430 translate 468 250 scale 160 100 8 [160 0 0 -100 0 100]\n"
         " { 48000 string 0 1 15999 { /i exch def dup i 3 mul i 160 mod 255 mul 159 idiv put\n"
         "   dup i 3 mul 1 add i 160 idiv 255 mul 99 idiv put dup i 3 mul 2 add i 7 mul 256 mod "
         "put } for }\n"
         " false 3 colorimage grestore } def\n";
  for (int p = 1; p <= pages; ++p)
  {
    out << "%%Page: " << p << " " << p << "\n<< /PageSize [612 792] >> setpagedevice\n"
        << "/Helvetica-Bold findfont 22 scalefont setfont 72 720 moveto (Quarterly report, page "
        << p << ") show photo\n/Times-Roman findfont 10 scalefont setfont\n"
        << "0 1 24 { /l exch def 72 400 l 12 mul sub moveto (Lorem ipsum dolor sit amet, "
           "consectetur "
           "adipiscing elit, sed do eiusmod tempor.) show\n"
           " 320 400 l 12 mul sub moveto (Ut enim ad minim veniam, quis nostrud exercitation "
           "ullamco.) show } for\n"
        << "0 1 9 { /b exch def b 10 div 0.3 1 b 10 div sub setrgbcolor 80 b 45 mul add 60 30 b 9 "
           "mul 20 add rectfill } for\n"
        << "showpage\n";
  }
  out << "%%EOF\n";
}

// Runs f in a child process; its wall time (seconds) and peak resident memory (MB).
template <typename F> bool inChild(F f, double &seconds, double &peakMb)
{
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0)
    _exit(f() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return false;
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  peakMb = usage.ru_maxrss / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double best(double a, double b)
{
  return a < 0 ? b : std::min(a, b);
}

// The kilobytes the scheduler received for the queue's newest job (job-k-octets).
int newestJobKilobytes(const char *queue)
{
  cups_job_t *jobs = nullptr;
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
  int id = 0, kb = -1;
  for (int i = 0; i < n; ++i)
    if (jobs[i].id > id)
    {
      id = jobs[i].id;
      kb = jobs[i].size;
    }
  cupsFreeJobs(n, jobs);
  return kb;
}

} // namespace

int main()
{
  // Line by line: the measuring children are forked and must not repeat buffered output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char dirTemplate[] = "/tmp/velmora-bench-print-XXXXXX";
  if (!mkdtemp(dirTemplate))
    return 1;
  fs::path dir = dirTemplate;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  bench::private_cupsd scheduler((dir / "cups").string(), nullptr);
  const int port = scheduler.port();
  if (port <= 0)
  {
    std::printf("SKIP no private cupsd (needs root)\n");
    fs::remove_all(dir);
    return 0;
  }
  setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  std::ofstream(dir / "pwg.ppd")
      << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: "
         "English\n"
         "*LanguageEncoding: ISOLatin1\n*PCFileName: \"BENCH.PPD\"\n*Manufacturer: \"Velmora\"\n"
         "*Product: \"(Bench)\"\n*ModelName: \"Velmora Bench\"\n*ShortNickName: \"Velmora Bench\"\n"
         "*NickName: \"Velmora Bench\"\n*PSVersion: \"(3010.000) 0\"\n*ColorDevice: True\n"
         "*DefaultColorSpace: RGB\n*FileSystem: False\n*LanguageLevel: \"3\"\n*cupsVersion: 2.4\n"
         "*cupsFilter2: \"image/pwg-raster image/pwg-raster 0 -\"\n"
         "*OpenUI *PageSize: PickOne\n*DefaultPageSize: Letter\n*PageSize Letter: \"\"\n*CloseUI: "
         "*PageSize\n"
         "*DefaultImageableArea: Letter\n*ImageableArea Letter: \"18 18 594 774\"\n"
         "*DefaultPaperDimension: Letter\n*PaperDimension Letter: \"612 792\"\n"
         "*OpenUI *Resolution: PickOne\n*DefaultResolution: 600dpi\n*Resolution 600dpi: "
         "\"\"\n*CloseUI: *Resolution\n";
  if (run("lpadmin -p benchprint -E -v file:/dev/null -P '" + (dir / "pwg.ppd").string() +
          "' 2>/dev/null") != 0)
  {
    std::printf("SKIP lpadmin failed\n");
    scheduler.stop();
    fs::remove_all(dir);
    return 0;
  }
  for (int pages : {1, 5, 10, 20})
  {
    fs::path ps = dir / ("doc" + std::to_string(pages) + ".ps");
    writeDocument(ps, pages);
    run("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile='" +
        (dir / ("doc" + std::to_string(pages) + ".pdf")).string() + "' '" + ps.string() + "'");
  }
  fs::path onePage = dir / "doc1.pdf";
  PrinterLookup lookup = [](const std::string &) {
    return std::optional<std::string>("benchprint");
  };
  auto printCopy = [&](const fs::path &pdf) {
    fs::path job = dir / ("job-" + std::to_string(getpid()) + ".pdf");
    fs::copy_file(pdf, job, fs::copy_options::overwrite_existing);
    return PrintPdfJob(lookup, "Bench", job.string(), nullptr);
  };

  // The rendered page (4 bytes a pixel) and its converted bitmap (3) for this page on this
  // queue, the memory the drawing is allowed.
  double budgetMb = 0;
  if (std::optional<PrinterQueue> q = PrinterQueue::open("benchprint"))
  {
    DeviceMode mode = q->defaultDeviceMode();
    std::unique_ptr<PageDevice> dc = PageDevice::create(*q, mode);
    PrinterMeasure m{600, 600, dc->caps(DeviceCap::HorzRes), dc->caps(DeviceCap::VertRes)};
    PdfPlacement plan = planPdfPage(612, 792, m);
    double bw = std::ceil(612 * plan.zoom), bh = std::ceil(792 * plan.zoom);
    budgetMb = bw * bh * 7 / (1 << 20);
  }

  // ---- the vector path against the raster path and mutool, 10 pages ----
  fs::path tenPages = dir / "doc10.pdf";
  auto printTen = [&](bool raster) {
    if (raster)
      setenv(PRINT_RASTER_ENV, "1", 1);
    else
      unsetenv(PRINT_RASTER_ENV);
    return printCopy(tenPages);
  };
  double vectorTime = -1, vectorPeak = -1, rasterTime = -1, rasterPeak = -1, mutoolTen = -1;
  for (int round = 0; round < 3; ++round)
  {
    double s, mb;
    if (inChild([&] { return printTen(false); }, s, mb))
    {
      vectorTime = best(vectorTime, s);
      vectorPeak = best(vectorPeak, mb);
    }
    if (inChild([&] { return printTen(true); }, s, mb))
    {
      rasterTime = best(rasterTime, s);
      rasterPeak = best(rasterPeak, mb);
    }
    if (inChild(
            [&] {
              return run("mutool draw -q -r 600 -c rgb -o '" + (dir / "ten%d.pnm").string() +
                         "' '" + tenPages.string() + "' >/dev/null 2>&1") == 0;
            },
            s, mb))
      mutoolTen = best(mutoolTen, s);
  }
  for (int i = 1; i <= 10; ++i)
    fs::remove(dir / ("ten" + std::to_string(i) + ".pnm"));
  unsetenv(PRINT_RASTER_ENV);
  printTen(false);
  int vectorKb = newestJobKilobytes("benchprint");
  printTen(true);
  int rasterKb = newestJobKilobytes("benchprint");
  unsetenv(PRINT_RASTER_ENV);
  double sourceKb = fs::file_size(tenPages) / 1024.0;
  std::printf("10-page text-and-chart PDF (%.0f KB) at 600 dpi, from PrintPdfJob's start to the "
              "queue having the job:\n",
              sourceKb);
  std::printf("  vector   %.3f s, %d KB to CUPS (%.2f x the source), peak %.0f MB\n", vectorTime,
              vectorKb, vectorKb / sourceKb, vectorPeak);
  std::printf("  raster   %.3f s, %d KB to CUPS, peak %.0f MB      vector/raster %.3f\n",
              rasterTime, rasterKb, rasterPeak, vectorTime / rasterTime);
  std::printf("  mutool draw -r 600 -c rgb (10 PNM pages)  %.3f s        vector/mutool %.3f\n",
              mutoolTen, vectorTime / mutoolTen);
  // Eight jobs at once in one process, sharing the memory budget.
  for (bool raster : {false, true})
  {
    double s = 0, mb = 0;
    bool ok = inChild(
        [&] {
          if (raster)
            setenv(PRINT_RASTER_ENV, "1", 1);
          PrintMemoryBudget budget;
          std::vector<std::thread> jobs;
          std::vector<int> results(8, 0);
          for (int i = 0; i < 8; ++i)
          {
            fs::path job = dir / ("eight-" + std::to_string(i) + ".pdf");
            fs::copy_file(tenPages, job, fs::copy_options::overwrite_existing);
            jobs.emplace_back([&, i, job] {
              PrintJobControl control(&budget);
              results[static_cast<std::size_t>(i)] =
                  PrintPdfJob(lookup, "Bench", job.string(), nullptr, &control);
            });
          }
          for (std::thread &t : jobs)
            t.join();
          std::printf("  (budget peak %.0f MB of %.0f MB)\n", budget.peak() / 1048576.0,
                      budget.total() / 1048576.0);
          std::fflush(stdout);
          for (int r : results)
            if (!r)
              return false;
          return true;
        },
        s, mb);
    std::printf("  eight 10-page jobs at once, %s: %s %.3f s, peak %.0f MB (budget %zu MB)\n",
                raster ? "raster" : "vector", ok ? "ok" : "FAILED", s, mb,
                PRINT_MEMORY_BUDGET >> 20);
  }

  setenv(PRINT_RASTER_ENV, "1", 1);
  double mutoolRender = -1, mutoolPnm = -1, ours = -1, peak = -1, idlePeak = -1;
  for (int round = 0; round < 3; ++round)
  {
    double s, mb;
    // The peer renders the same page in RGB, as we do, and writes it out: uncompressed
    // (PNM) and compressed (PNG); without an output file mutool renders nothing.
    if (inChild(
            [&] {
              return run("mutool draw -q -r 600 -c rgb -o '" + (dir / "page.pnm").string() + "' '" +
                         onePage.string() + "' 1 >/dev/null 2>&1") == 0;
            },
            s, mb))
      mutoolPnm = best(mutoolPnm, s);
    if (inChild(
            [&] {
              return run("mutool draw -q -r 600 -c rgb -o '" + (dir / "page.png").string() + "' '" +
                         onePage.string() + "' 1 >/dev/null 2>&1") == 0;
            },
            s, mb))
      mutoolRender = best(mutoolRender, s);
    if (inChild([&] { return printCopy(onePage); }, s, mb))
    {
      ours = best(ours, s);
      peak = best(peak, mb);
    }
    if (inChild([&] { return PrinterQueue::open("benchprint").has_value(); }, s, mb))
      idlePeak = best(idlePeak, mb);
  }
  std::uintmax_t pnmBytes = fs::exists(dir / "page.pnm") ? fs::file_size(dir / "page.pnm") : 0;
  fs::remove(dir / "page.pnm");
  fs::remove(dir / "page.png");
  std::printf("one Letter page at 600 dpi (render, convert, compose, submit as PWG raster):\n");
  std::printf("  Velmora PrintPdfJob        %.3f s\n", ours);
  std::printf("  mutool draw -r 600 -c rgb -o page.pnm  %.3f s (%.0f MB written)  ratio %.2f\n",
              mutoolPnm, pnmBytes / 1048576.0, ours / mutoolPnm);
  std::printf("  mutool draw -r 600 -c rgb -o page.png  %.3f s                  ratio %.2f\n",
              mutoolRender, ours / mutoolRender);
  std::printf("  peak memory %.0f MB (process at rest %.0f MB, so %.0f MB for the page);"
              " rendered page + converted bitmap %.0f MB\n",
              peak, idlePeak, peak - idlePeak, budgetMb);

  std::printf("time per page (best of 3):\n");
  for (int pages : {5, 10, 20})
  {
    double bestSeconds = -1, s, mb, worstPeak = 0;
    for (int round = 0; round < 3; ++round)
      if (inChild([&] { return printCopy(dir / ("doc" + std::to_string(pages) + ".pdf")); }, s, mb))
      {
        bestSeconds = best(bestSeconds, s);
        worstPeak = std::max(worstPeak, mb);
      }
    std::printf("  %2d pages: %.3f s, %.3f s per page, peak %.0f MB\n", pages, bestSeconds,
                bestSeconds / pages, worstPeak);
  }
  scheduler.stop();
  fs::remove_all(dir);
  return 0;
}
