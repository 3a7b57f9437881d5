// URF to PDF conversion: intermediate names, decoding, page order, writing, clean-up.
#include "conversion/urf_conversion.h"

#include "conversion/pdf_writer.h"
#include "conversion/urf_decoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A percent sign in a folder name must not be read as a conversion of the page pattern.
std::string escape_percent(const std::string &text)
{
  std::string out;
  for (char c : text)
  {
    out += c;
    if (c == '%')
      out += '%';
  }
  return out;
}

// While an encoder waits for the next bitmap, the other encoders hold at most
// IMAGE2PDF_MAX_ENCODERS - 1 bitmaps they have not read yet; the decoder waits only when
// URF_PAGES_AHEAD are unread. So the decoder never waits for an encoder that waits for it.
static_assert(URF_PAGES_AHEAD >= IMAGE2PDF_MAX_ENCODERS);

// The pages between the decoder and the writer. Guarded by lock.
struct page_queue
{
  std::string pattern; // the bitmaps' names (set before the threads start)
  std::mutex lock;
  std::condition_variable changed;
  int decoded = 0;                       // bitmaps complete
  int consumed = 0;                      // bitmaps the writer has read (and removed)
  bool finished = false;                 // the decoder has returned
  urf_status end = urf_status::complete; // how it ended, once finished
  bool stop = false;                     // the writer is done: the decoder must not wait
  // The watch's stop flag (cancel or time limit): the writer, which looks at the caller's
  // cancel flag itself, learns of the time limit here (set before the threads start).
  const std::atomic_int *halt = nullptr;
};

// The decoder finished page n: wait while the writer is URF_PAGES_AHEAD pages behind.
bool queue_page_done(void *user, int n)
{
  auto &q = *static_cast<page_queue *>(user);
  std::unique_lock<std::mutex> hold(q.lock);
  q.decoded = n;
  q.changed.notify_all();
  q.changed.wait(hold, [&q] { return q.stop || q.decoded - q.consumed < URF_PAGES_AHEAD; });
  return !q.stop;
}

// The writer wants bitmap i (page i + 1).
int queue_next(void *user, int i, std::string &path)
{
  auto &q = *static_cast<page_queue *>(user);
  std::unique_lock<std::mutex> hold(q.lock);
  q.changed.wait(hold, [&q, i] { return q.decoded > i || q.finished; });
  if (q.halt && q.halt->load() != 0)
    return -1;
  if (q.decoded > i)
  {
    char name[4096];
    if (!urftobmp_page_name(q.pattern.c_str(), i + 1, name, sizeof name))
      return -1;
    path = name;
    return 1;
  }
  return q.end == urf_status::complete ? 0 : -1;
}

// The writer has read bitmap i: it goes at once.
void queue_consumed(void *user, int i)
{
  auto &q = *static_cast<page_queue *>(user);
  char name[4096];
  if (urftobmp_page_name(q.pattern.c_str(), i + 1, name, sizeof name))
    unlink(name);
  std::lock_guard<std::mutex> hold(q.lock);
  ++q.consumed;
  q.changed.notify_all();
}

// Raises `stop` (the flag the decoder and the writer look at) once the caller's cancel flag
// is raised or the deadline has passed, on a thread of its own; ends when the conversion
// has. `lock` guards `done`; `stop` and `timed_out` are read by the conversion's threads.
class conversion_watch
{
public:
  conversion_watch(const std::atomic_int *cancel, std::chrono::milliseconds limit)
      : cancel_(cancel), deadline_(std::chrono::steady_clock::now() + limit),
        stop_(cancel && cancel->load() != 0), thread_([this] { watch(); })
  {}
  ~conversion_watch()
  {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  conversion_watch(const conversion_watch &) = delete;
  conversion_watch &operator=(const conversion_watch &) = delete;

  const std::atomic_int *stop() const { return &stop_; }
  bool timed_out() const { return timed_out_.load(); }

private:
  void watch()
  {
    std::unique_lock<std::mutex> hold(lock_);
    while (!done_)
    {
      if (cancel_ && cancel_->load() != 0)
      {
        stop_ = 1;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_)
      {
        timed_out_ = true;
        stop_ = 1;
        return;
      }
      changed_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(
                                  deadline_ - now, URF_CANCEL_POLL_PERIOD));
    }
  }

  const std::atomic_int *cancel_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic_int stop_{0};
  std::atomic<bool> timed_out_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_; // last: starts once the members above are made
};

} // namespace

int urftobmp_get_directory(const char *path, char *buffer, std::size_t size)
{
  if (!path || !buffer || size == 0)
    return 0;
  const char *end = std::strrchr(path, '/');
  if (!end)
    end = std::strrchr(path, '\\');
  std::string dir =
      end ? std::string(path, static_cast<std::size_t>(end - path) + 1) : std::string("./");
  if (dir.size() >= size)
    return 0;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 1;
}

int urf_to_pdf(const char *urf_path, const char *pdf_path, double page_width, double page_length,
               const std::atomic_int *cancel, const char *title, const char *keywords,
               const char *author, int reverse, urf_status *status,
               std::chrono::milliseconds time_limit)
{
  urf_status ignored;
  urf_status &why = status ? *status : ignored;
  why = urf_status::not_urf;
  if (!urf_path || !pdf_path)
    return 1;
  char dir[URF_DIRECTORY_MAX];
  if (!urftobmp_get_directory(urf_path, dir, sizeof dir))
  {
    std::fprintf(stderr, "Directory buffer too small.\n");
    return 1;
  }
  std::printf("urftobmp_get_directory:%s\n", dir);
  FILE *urf = std::fopen(urf_path, "rb");
  if (!urf)
  {
    std::printf("urftobmp: can't open %s\n", urf_path);
    return 1;
  }

  // The reserved name keeps this conversion's bitmap names for itself.
  std::string reserved = std::string(dir) + ".Temp_Page_XXXXXX";
  int fd = mkstemp(reserved.data());
  if (fd < 0)
  {
    std::printf("urftobmp: can't create a temporary name in %s\n", dir);
    std::fclose(urf);
    why = urf_status::write_error;
    return 1;
  }
  close(fd);
  const std::string base = reserved.substr(std::strlen(dir));
  page_queue queue;
  queue.pattern = escape_percent(dir) + base + "_%04d.bmp";

  int result = 1;
  bool timed_out = false;
  try
  {
    const std::vector<std::string> args =
        jpeg2pdf_options(pdf_path, page_width, page_length, title, keywords, author, reverse);
    std::vector<const char *> argv;
    for (const std::string &a : args)
      argv.push_back(a.c_str());
    // The decoder stops at the watch's flag: on cancel, or at the time limit; a cancel
    // raised before the start has it raised before the decoder begins. The writer looks at
    // the caller's own flag, up to the moment it puts the PDF in place, so that a cancel
    // raised while the last page is encoded still stops it; it learns of the time limit
    // from the queue.
    conversion_watch watch(cancel, time_limit);
    const std::atomic_int *stop = watch.stop();
    queue.halt = stop;
    std::thread decoder([&queue, urf, stop] {
      urf_status end = urf_status::no_memory;
      int n = 0;
      const urf_page_hook hook{&queue, queue_page_done};
      try
      {
        n = urftobmp_stream(urf, queue.pattern.c_str(), stop, URF_DEFAULT_LIMITS, &end, &hook);
      }
      catch (const std::bad_alloc &)
      {
        end = urf_status::no_memory;
      }
      std::printf("urftobmp_main:%d\n", n);
      std::lock_guard<std::mutex> hold(queue.lock);
      queue.finished = true;
      queue.end = end;
      queue.changed.notify_all();
    });
    // From here on the decoder must be stopped and joined whatever happens.
    try
    {
      const image2pdf_source source{&queue, queue_next, queue_consumed};
      result = jpeg2pdf_stream(static_cast<int>(argv.size()), argv.data(), source, cancel);
    }
    catch (const std::bad_alloc &)
    {
      result = 1;
    }
    std::printf("Jpeg2PDFURF:%d\n", result);
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      queue.stop = true;
      queue.changed.notify_all();
    }
    decoder.join();
    timed_out = watch.timed_out();
  }
  catch (const std::exception &)
  {
    // No thread for the decoder, or no memory for the options: nothing was started.
    std::fprintf(stderr, "Memory allocation error.\n");
    result = 1;
    queue.end = urf_status::no_memory;
  }
  std::fclose(urf);

  // Every bitmap the writer did not take (all of them after a failure) goes.
  char name[4096];
  for (int i = 1; i <= queue.decoded; ++i)
  {
    if (urftobmp_page_name(queue.pattern.c_str(), i, name, sizeof name))
      unlink(name);
  }
  unlink(reserved.c_str());
  if (result != 0 || queue.end != urf_status::complete)
  {
    if (cancel && cancel->load() != 0)
      why = urf_status::cancelled;
    else if (timed_out)
    {
      std::printf("urftobmp: the conversion took longer than %lld ms\n",
                  static_cast<long long>(time_limit.count()));
      why = urf_status::timed_out;
    }
    else if (queue.end != urf_status::complete && queue.end != urf_status::stopped)
      why = queue.end;
    else
      why = urf_status::write_error;
    std::printf(queue.end == urf_status::complete ? "Jpeg2PDFURF, error\n"
                                                  : "urftobmp_main, error\n");
    return 1;
  }
  why = urf_status::complete;
  unlink(urf_path);
  return 0;
}
