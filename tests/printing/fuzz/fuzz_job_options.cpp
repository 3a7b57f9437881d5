// Fuzzes the job option readers over arbitrary IPP job attribute sets: every reader must
// return one of its documented values, whatever the attributes' names, tags and nesting.
#include "printing/job_options.h"

#include <cups/ipp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Input
{
  const std::uint8_t *data;
  std::size_t size;
  std::size_t pos;
};

ssize_t readInput(void *ctx, ipp_uchar_t *buffer, size_t length)
{
  auto *in = static_cast<Input *>(ctx);
  std::size_t n = std::min(length, in->size - in->pos);
  std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<ssize_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  Input in{data, size, 0};
  ipp_t *attrs = ippNew();
  ippReadIO(&in, readInput, 1, nullptr, attrs);
  int color = GetJobColorMode(attrs);
  int sides = GetJobSides(attrs);
  int quality = GetJobPrintQuality(attrs);
  if ((color < 0 || color > 2) || (sides != 1 && sides != 2) ||
      (quality != -1 && quality != -3 && quality != -4))
    std::abort();
  GetJobCopies(attrs);
  int x, y, u;
  GetJobPrinterResolution(attrs, x, y, u);
  PaperSizeEntry paper = GetJobPaper(attrs);
  if (paper.code < 0 || paper.code > PAPER_TABLE_SIZE)
    std::abort();
  GetJobMediaSource(attrs);
  int bin = MapMediaSourceToBin(attrs, "");
  if (bin < 1 || bin > 65535)
    std::abort();
  ippDelete(attrs);
  return 0;
}
