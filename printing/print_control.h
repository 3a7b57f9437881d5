// The bounds of printing and the controls of one print job: the memory budget that every
// job's pages share, and a job's cancel flag, time limit, page limit and failure reason.
//
// Owns: PrintMemoryBudget owns a count of reserved bytes (guarded by its mutex), shared by
// the job threads that print at once; whoever prints (the application core) owns it and
// outlives every job that uses it. PrintJobControl belongs to one job: the job thread reads
// it, any other thread may cancel() it while the job prints (the flag is atomic, the reason
// and the abort hook are guarded by its mutex). A control watches the job's clock from the
// moment it is made.
#ifndef VELMORA_PRINTING_PRINT_CONTROL_H
#define VELMORA_PRINTING_PRINT_CONTROL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Memory for the pages that all jobs render or compose at one time: a job waits for its
// share; a page larger than the whole budget prints alone. The most it is; a smaller machine
// or memory cgroup gets a share of what it has (PRINT_MEMORY_SHARE_PERCENT).
constexpr std::size_t PRINT_MEMORY_BUDGET = std::size_t{1} << 30;
// The share of the budget a page written as vector content takes while it is written (its
// drawing state and content; fonts and pictures stay the job's own, under the limit below).
constexpr std::size_t VECTOR_PAGE_BUDGET_BYTES = std::size_t{16} << 20;
// Most memory the document library may hold for one job (parsed document, fonts, decoded
// pictures, a page's drawing state); a document that needs more fails its job. Rendered and
// composed pages are counted by the budget above, not here.
constexpr std::size_t PRINT_JOB_MAX_MEMORY = std::size_t{512} << 20;
// Most memory the document library may hold for all jobs together: two jobs at their limit.
// Without it four hostile documents at once would take 2 GiB.
constexpr std::size_t PRINT_DOCUMENT_MEMORY = 2 * PRINT_JOB_MAX_MEMORY;
// Of the memory the service may use (its memory cgroup's limit, or the machine's memory), the
// percent the pages take at most, and the percent the document library takes at most: half
// in all for printing, the other half for the program, its connections and received files
// being written, and the page cache.
constexpr unsigned PRINT_MEMORY_SHARE_PERCENT = 25;
// Longest a job may take from its start to the queue having all of it. CUPS gives a whole
// job three hours (MaxJobTime) including the device's own printing; handing a document to
// the local scheduler is a small part of that: ten minutes is many times what a long
// document needs, and short enough that a job that never ends frees its thread.
constexpr std::chrono::seconds PRINT_JOB_TIME_LIMIT{600};
// Most pages of one job. Far above any document printed from a phone (a whole book is a few
// hundred pages), far below what takes a job thread for an hour.
constexpr int PRINT_JOB_MAX_PAGES = 2000;

class PrintJobControl;

// The two printing pools for a service that may use serviceBytes (0: not known, the fixed
// most of each).
struct PrintMemoryLimits
{
  std::size_t pages = PRINT_MEMORY_BUDGET;
  std::size_t documents = PRINT_DOCUMENT_MEMORY;
};
PrintMemoryLimits printMemoryLimits(std::uint64_t serviceBytes);

class PrintMemoryBudget
{
public:
  explicit PrintMemoryBudget(std::size_t total = PRINT_MEMORY_BUDGET,
                             std::size_t documents = PRINT_DOCUMENT_MEMORY)
      : total_(total), documentsTotal_(documents)
  {}
  explicit PrintMemoryBudget(const PrintMemoryLimits &limits)
      : PrintMemoryBudget(limits.pages, limits.documents)
  {}
  PrintMemoryBudget(const PrintMemoryBudget &) = delete;
  PrintMemoryBudget &operator=(const PrintMemoryBudget &) = delete;

  // Reserves `bytes`, waiting until they fit; a request above the total waits until nothing
  // else is reserved and then takes it alone. Returns the bytes reserved (to be released), or
  // 0 when the job was canceled or ran out of time while it waited.
  std::size_t acquire(std::size_t bytes, const PrintJobControl *control);
  void release(std::size_t bytes);
  // Wakes the waiters (a job was canceled).
  void wake();

  std::size_t total() const { return total_; }
  std::size_t inUse() const;
  // The most bytes reserved at one time so far.
  std::size_t peak() const;

  // The document library's memory of all jobs together, taken without waiting (an
  // allocation can't wait: a job holding memory would wait for one holding more): false when
  // it does not fit, and the allocation fails.
  bool takeDocumentMemory(std::size_t bytes);
  void returnDocumentMemory(std::size_t bytes);
  std::size_t documentsTotal() const { return documentsTotal_; }
  std::size_t documentsInUse() const { return documentsUsed_.load(); }

private:
  const std::size_t total_;
  const std::size_t documentsTotal_;
  std::atomic<std::size_t> documentsUsed_{0};
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// A reservation released when it goes.
class BudgetShare
{
public:
  BudgetShare() = default;
  BudgetShare(PrintMemoryBudget *budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  BudgetShare(BudgetShare &&o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetShare &operator=(BudgetShare &&o) noexcept
  {
    if (this != &o)
    {
      reset();
      budget_ = o.budget_;
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~BudgetShare() { reset(); }
  void reset()
  {
    if (budget_ && bytes_)
      budget_->release(bytes_);
    bytes_ = 0;
  }

private:
  PrintMemoryBudget *budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class PrintJobControl
{
public:
  using Clock = std::chrono::steady_clock;

  explicit PrintJobControl(PrintMemoryBudget *budget = nullptr,
                           std::chrono::milliseconds timeLimit = PRINT_JOB_TIME_LIMIT,
                           int maxPages = PRINT_JOB_MAX_PAGES,
                           std::size_t maxMemory = PRINT_JOB_MAX_MEMORY);
  ~PrintJobControl();
  PrintJobControl(const PrintJobControl &) = delete;
  PrintJobControl &operator=(const PrintJobControl &) = delete;

  // Any thread: stops the job soon (rendering is abandoned, the queue job withdrawn).
  void cancel();
  bool canceled() const { return canceled_.load() || (external_ && external_->load() != 0); }
  // Also stops the job once *abort (when given) turns non-zero: the host's own stop flag for
  // the job (Cancel-Job, its time limit, quitting). Set before the job starts; the flag
  // outlives the control.
  void follow(const std::atomic<int> *abort) { external_ = abort; }
  bool expired() const { return Clock::now() >= deadline_; }
  bool stopped() const { return canceled() || expired(); }
  Clock::time_point deadline() const { return deadline_; }

  PrintMemoryBudget *budget() const { return budget_; }
  int maxPages() const { return maxPages_; }
  std::size_t maxMemory() const { return maxMemory_; }

  // Why the job failed; the first reason given is kept. "" while nothing failed.
  void fail(const std::string &reason);
  std::string failure() const;

  // The CUPS job that holds the document once the queue took it all: its queue and job-id
  // (0 before).
  void queued(const std::string &queue, int jobId);
  std::string queuedOn() const;
  int queuedJob() const;

  // While a flag is watched, cancel() and the deadline set it to 1 (the document library's
  // abort flag, read by the job thread as it renders). unwatch() before the flag goes.
  void watch(int *abortFlag);
  void unwatch();

private:
  void watchdog();

  PrintMemoryBudget *budget_;
  const Clock::time_point deadline_;
  const int maxPages_;
  const std::size_t maxMemory_;
  std::atomic<bool> canceled_{false};
  const std::atomic<int> *external_ = nullptr;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string failure_;
  std::string queue_; // queued
  int queueJob_ = 0;
  int *abortFlag_ = nullptr;
  bool stopWatch_ = false;
  std::thread watcher_;
};

#endif
