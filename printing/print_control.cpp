// The printing memory budget and the job control.
#include "printing/print_control.h"

#include <algorithm>

PrintMemoryLimits printMemoryLimits(std::uint64_t serviceBytes)
{
  PrintMemoryLimits limits;
  // An unknown service size keeps the fixed maximum for both pools.
  if (serviceBytes == 0)
    return limits;
  // Far above any machine's memory, and far below where the product overflows.
  std::uint64_t share = std::min<std::uint64_t>(serviceBytes, std::uint64_t{1} << 50) *
                        PRINT_MEMORY_SHARE_PERCENT / 100;
  // Example: an 8 GiB service gives a 2 GiB share, so both pools reach their 1 GiB maximum. A 2
  // GiB service gives 512 MiB for each.
  limits.pages = static_cast<std::size_t>(std::min<std::uint64_t>(share, PRINT_MEMORY_BUDGET));
  limits.documents =
      static_cast<std::size_t>(std::min<std::uint64_t>(share, PRINT_DOCUMENT_MEMORY));
  return limits;
}

std::size_t PrintMemoryBudget::acquire(std::size_t bytes, const PrintJobControl *control)
{
  if (bytes == 0)
    return 0;
  std::unique_lock<std::mutex> hold(lock_);
  // Alone when the request is larger than the whole budget.
  auto fits = [&] { return bytes > total_ ? used_ == 0 : used_ + bytes <= total_; };
  while (!fits())
  {
    if (control && control->stopped())
      return 0;
    // Woken by a release or a cancel; the short wait also catches the deadline.
    freed_.wait_for(hold, std::chrono::milliseconds(200));
  }
  // The loop can exit on a successful fit without checking for a stop, so a stopped job is checked
  // once more here before it reserves anything.
  if (control && control->stopped())
    return 0;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return bytes;
}

void PrintMemoryBudget::release(std::size_t bytes)
{
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Releasing more than is reserved clamps to zero instead of wrapping around.
    used_ -= std::min(used_, bytes);
  }
  // Notifying after the lock is released lets woken waiters take the lock straight away.
  freed_.notify_all();
}

bool PrintMemoryBudget::takeDocumentMemory(std::size_t bytes)
{
  std::size_t used = documentsUsed_.load();
  do
  {
    // Subtracting from the total, rather than adding to used, cannot overflow. A failed exchange
    // reloads used, so the check repeats against the current value.
    if (bytes > documentsTotal_ || used > documentsTotal_ - bytes)
      return false;
  } while (!documentsUsed_.compare_exchange_weak(used, used + bytes));
  return true;
}

void PrintMemoryBudget::returnDocumentMemory(std::size_t bytes)
{
  std::size_t used = documentsUsed_.load();
  // The subtraction is clamped at zero and retried until no other thread has changed the count in
  // between.
  while (!documentsUsed_.compare_exchange_weak(used, used - std::min(used, bytes)))
  {}
}

void PrintMemoryBudget::wake()
{
  freed_.notify_all();
}

std::size_t PrintMemoryBudget::inUse() const
{
  std::lock_guard<std::mutex> hold(lock_);
  return used_;
}

std::size_t PrintMemoryBudget::peak() const
{
  std::lock_guard<std::mutex> hold(lock_);
  return peak_;
}

PrintJobControl::PrintJobControl(PrintMemoryBudget *budget, std::chrono::milliseconds timeLimit,
                                 int maxPages, std::size_t maxMemory)
    : budget_(budget), deadline_(Clock::now() + timeLimit), maxPages_(maxPages),
      maxMemory_(maxMemory)
{}

PrintJobControl::~PrintJobControl()
{
  // The watchdog thread is joined before the members it reads are destroyed.
  unwatch();
}

void PrintJobControl::cancel()
{
  // Setting the atomic first means the watchdog and budget waiters see a cancel once they are
  // woken below.
  canceled_.store(true);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (abortFlag_)
      *abortFlag_ = 1;
  }
  changed_.notify_all();
  // Waking the budget lets a job blocked in acquire notice the cancel right away instead of at its
  // next 200 ms check.
  if (budget_)
    budget_->wake();
}

void PrintJobControl::fail(const std::string &reason)
{
  std::lock_guard<std::mutex> hold(lock_);
  // Only the first reason is kept; later calls leave it unchanged.
  if (failure_.empty())
    failure_ = reason;
}

std::string PrintJobControl::failure() const
{
  std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

void PrintJobControl::queued(const std::string &queue, int jobId)
{
  std::lock_guard<std::mutex> lock(lock_);
  queue_ = queue;
  queueJob_ = jobId;
}

std::string PrintJobControl::queuedOn() const
{
  std::lock_guard<std::mutex> lock(lock_);
  return queue_;
}

int PrintJobControl::queuedJob() const
{
  std::lock_guard<std::mutex> lock(lock_);
  return queueJob_;
}

void PrintJobControl::watch(int *abortFlag)
{
  std::lock_guard<std::mutex> hold(lock_);
  abortFlag_ = abortFlag;
  // A flag given after a cancel or past the deadline is raised at once, because the watchdog may
  // already have finished.
  if (abortFlag_ && (canceled() || expired()))
    *abortFlag_ = 1;
  // Only one watchdog runs per control; later calls just change the flag.
  if (!watcher_.joinable())
  {
    stopWatch_ = false;
    watcher_ = std::thread([this] { watchdog(); });
  }
}

void PrintJobControl::unwatch()
{
  std::thread watcher;
  {
    std::lock_guard<std::mutex> hold(lock_);
    abortFlag_ = nullptr;
    stopWatch_ = true;
    // The thread is joined outside the lock, because the watchdog needs the lock to leave its
    // wait. abortFlag_ is cleared first so that its final write skips a flag that is going away.
    watcher = std::move(watcher_);
  }
  changed_.notify_all();
  if (watcher.joinable())
    watcher.join();
}

void PrintJobControl::watchdog()
{
  std::unique_lock<std::mutex> hold(lock_);
  // Ends at the deadline, on cancel, or when the job stops watching.
  // A followed flag is raised without a notification: it is looked at every short while.
  while (!stopWatch_ && !canceled() && Clock::now() < deadline_)
    changed_.wait_for(hold, std::chrono::milliseconds(100));
  // Reached on deadline or cancel while a flag is still watched. After unwatch the pointer is null
  // and nothing is written.
  if (abortFlag_)
    *abortFlag_ = 1;
}
