// Fuzzes the URF decoder: any input must decode without memory errors within the bounds,
// and every bitmap it writes must be readable by the PDF writer's bitmap reader.
#include "conversion/bmp_reader.h"
#include "conversion/urf_decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir;

// Small bounds keep each run fast; the logic is the same as with the default bounds.
constexpr urf_limits kLimits = {4u << 20, 16u << 20, 64, 0, 0, 1024, 1u << 20};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The decoder's progress texts would drown the fuzzer's own output.
  if (!std::freopen("/dev/null", "w", stdout))
    std::abort();
  char templ[] = "/tmp/velmora-fuzz-urf-XXXXXX";
  if (!mkdtemp(templ))
    std::abort();
  g_dir = templ;
  std::atexit([] { rmdir(g_dir.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::vector<unsigned char> copy(data, data + size);
  copy.push_back(0); // fmemopen needs a non-empty buffer
  FILE *f = fmemopen(copy.data(), size == 0 ? 1 : size, "rb");
  if (!f)
    return 0;
  if (size == 0)
    std::fgetc(f);
  const std::string pattern = g_dir + "/page_%d.bmp";
  int pages = urftobmp_stream(f, pattern.c_str(), nullptr, kLimits);
  std::fclose(f);
  if (pages < 0 || pages > static_cast<int>(kLimits.max_pages))
    std::abort();
  for (int n = 1; n <= pages; ++n)
  {
    std::string name = g_dir + "/page_" + std::to_string(n) + ".bmp";
    std::ifstream in(name, std::ios::binary);
    std::vector<unsigned char> bmp((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    bmp_image image{};
    if (!bmp_decode(bmp.data(), bmp.size(), image, nullptr))
      std::abort();
    unlink(name.c_str());
  }
  return 0;
}
