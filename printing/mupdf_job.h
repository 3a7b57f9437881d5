// The document library's side of one print job: a MuPDF context whose allocator holds the
// job to its memory limit and to the budget of all jobs' documents, and the cookie through which
// the job's control aborts rendering. Internal to printing (it speaks MuPDF's types).
//
// Owns: the context (and everything allocated in it) and the cookie. Belongs to the job
// thread; the control's watchdog and cancel() only set the cookie's abort flag.
#ifndef VELMORA_PRINTING_MUPDF_JOB_H
#define VELMORA_PRINTING_MUPDF_JOB_H

#include "printing/print_control.h"

#include <mupdf/fitz.h>

#include <cstddef>
#include <memory>
#include <string>

// The context's resource store; pages are drawn once, so a small cache suffices.
constexpr std::size_t MUPDF_JOB_STORE_BYTES = std::size_t{64} << 20;
// A job takes the memory of all jobs' documents (the control's budget) in pieces this large,
// so that most allocations touch only the job's own count.
constexpr std::size_t MUPDF_JOB_MEMORY_CHUNK = std::size_t{1} << 20;

class MupdfJob
{
public:
  // A context limited to maxBytes; the control (may be null) aborts its rendering.
  MupdfJob(std::size_t maxBytes, PrintJobControl *control);
  ~MupdfJob();
  MupdfJob(const MupdfJob &) = delete;
  MupdfJob &operator=(const MupdfJob &) = delete;

  // Null when the context could not be made.
  fz_context *ctx() const { return ctx_; }
  fz_cookie *cookie() { return &cookie_; }
  PrintJobControl *control() const { return control_; }

  std::size_t inUse() const { return used_; }
  std::size_t peak() const { return peak_; }
  std::size_t limit() const { return limit_; }
  // True once an allocation was refused for the limit (the job's, or all jobs').
  bool refused() const { return refused_ || sharedRefused_; }
  // True when the cookie was told to abort (canceled or out of time).
  bool aborted() const { return cookie_.abort != 0; }
  // Why MuPDF work failed, for the job's failure reason: memory, time, cancel or `what`.
  std::string reason(const std::string &what) const;

private:
  static void *allocate(void *self, std::size_t size);
  static void *reallocate(void *self, void *old, std::size_t size);
  static void release(void *self, void *p);
  // Makes room for `more` bytes in the job's limit and its piece of the budget.
  bool room(std::size_t more);

  fz_context *ctx_ = nullptr;
  fz_cookie cookie_{};
  PrintJobControl *control_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  bool refused_ = false;
  // The budget of all jobs' documents (null: none), and how much of it the job holds.
  PrintMemoryBudget *budget_ = nullptr;
  std::size_t reserved_ = 0;
  bool sharedRefused_ = false;
};

#endif
