// The bounded MuPDF context of a print job.
#include "printing/mupdf_job.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Each block carries its size in front, kept at malloc's alignment.
constexpr std::size_t HEADER = alignof(std::max_align_t);

// Reads the requested size stored HEADER bytes before the pointer MuPDF was given, so p must come
// from allocate or reallocate.
std::size_t block_size(void *p)
{
  std::size_t n;
  std::memcpy(&n, static_cast<unsigned char *>(p) - HEADER, sizeof n);
  return n;
}

} // namespace

// budget_ is taken once from the control. A null control means no shared budget and no abort.
MupdfJob::MupdfJob(std::size_t maxBytes, PrintJobControl *control)
    : control_(control), limit_(maxBytes), budget_(control ? control->budget() : nullptr)
{
  fz_alloc_context alloc{this, &MupdfJob::allocate, &MupdfJob::reallocate, &MupdfJob::release};
  // MuPDF copies the allocator into the context.
  ctx_ = fz_new_context(&alloc, nullptr, MUPDF_JOB_STORE_BYTES);
  if (ctx_)
  {
    // If registering the handlers fails, the context is dropped, leaving ctx() null just as when
    // fz_new_context fails.
    fz_try(ctx_) fz_register_document_handlers(ctx_);
    fz_catch(ctx_)
    {
      fz_drop_context(ctx_);
      ctx_ = nullptr;
    }
  }
  // The abort flag is handed to the control only when the context is usable.
  if (ctx_ && control_)
    control_->watch(&cookie_.abort);
}

MupdfJob::~MupdfJob()
{
  // The control is unwatched before the context is dropped, so it stops writing the cookie before
  // the job goes away.
  if (control_)
    control_->unwatch();
  if (ctx_)
    fz_drop_context(ctx_);
  // Hands back the whole reserved amount, chunk rounding included, in one call.
  if (budget_)
    budget_->returnDocumentMemory(reserved_);
}

std::string MupdfJob::reason(const std::string &what) const
{
  // Checked in this order, so a memory refusal is named ahead of a cancel or timeout that happened
  // along with it.
  if (refused_)
    return "the document needs more memory than a print job may use";
  if (sharedRefused_)
    return "the document needs more memory than printing has free (other jobs hold it)";
  if (control_ && control_->canceled())
    return "the job was canceled";
  if (aborted() || (control_ && control_->expired()))
    return "the document took longer than a print job may take";
  return what;
}

bool MupdfJob::room(std::size_t more)
{
  // Written with a subtraction so used_ + more cannot wrap around. With limit 100 and used 90, a
  // request of 20 is refused without computing 110.
  if (more > limit_ || used_ > limit_ - more)
  {
    refused_ = true;
    return false;
  }
  if (!budget_ || used_ + more <= reserved_)
    return true;
  std::size_t need = used_ + more - reserved_;
  // Rounds the shortfall up to whole chunks. With reserved 0, used 0 and a 300 KiB request, 1 MiB
  // is taken from the budget, and later requests fitting in the remaining ~724 KiB need no budget
  // call.
  need = (need + MUPDF_JOB_MEMORY_CHUNK - 1) / MUPDF_JOB_MEMORY_CHUNK * MUPDF_JOB_MEMORY_CHUNK;
  if (!budget_->takeDocumentMemory(need))
  {
    sharedRefused_ = true;
    return false;
  }
  reserved_ += need;
  return true;
}

void *MupdfJob::allocate(void *self, std::size_t size)
{
  auto *job = static_cast<MupdfJob *>(self);
  if (!job->room(size))
    return nullptr;
  // The size is stored in HEADER bytes in front of the block, and HEADER keeps the returned
  // pointer at malloc's alignment.
  auto *p = static_cast<unsigned char *>(std::malloc(size + HEADER));
  if (!p)
    return nullptr;
  std::memcpy(p, &size, sizeof size);
  job->used_ += size;
  job->peak_ = std::max(job->peak_, job->used_);
  return p + HEADER;
}

void *MupdfJob::reallocate(void *self, void *old, std::size_t size)
{
  auto *job = static_cast<MupdfJob *>(self);
  if (!old)
    return allocate(self, size);
  if (size == 0)
  {
    release(self, old);
    return nullptr;
  }
  // Only growth is checked against the limit. Shrinking lowers used_ but never returns reserved
  // budget before the destructor.
  std::size_t was = block_size(old);
  if (size > was && !job->room(size - was))
    return nullptr;
  auto *p = static_cast<unsigned char *>(
      std::realloc(static_cast<unsigned char *>(old) - HEADER, size + HEADER));
  if (!p)
    return nullptr;
  std::memcpy(p, &size, sizeof size);
  job->used_ = job->used_ - was + size;
  job->peak_ = std::max(job->peak_, job->used_);
  return p + HEADER;
}

void MupdfJob::release(void *self, void *p)
{
  if (!p)
    return;
  auto *job = static_cast<MupdfJob *>(self);
  // The min keeps the count from going below zero.
  job->used_ -= std::min(job->used_, block_size(p));
  std::free(static_cast<unsigned char *>(p) - HEADER);
}
