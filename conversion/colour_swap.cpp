// Red-blue swap of 3-byte pixels: a byte shuffle where the processor has one, else byte by
// byte. Every page's pixels go through it twice (decoding and PDF writing).
#include "conversion/colour_swap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_HAVE_SSSE3_SWAP 1
#endif

namespace {

void swap_bytewise(unsigned char *dst, const unsigned char *src, std::size_t pixels)
{
  for (std::size_t i = 0; i < pixels; ++i, dst += 3, src += 3)
  {
    const unsigned char first = src[0];
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = first;
  }
}

#ifdef VELMORA_HAVE_SSSE3_SWAP
// Five pixels per 16-byte step. The 16th byte loaded and stored belongs to the next pixel;
// the loop runs only while a sixth pixel follows, so it stays inside both buffers and that
// byte is written properly by the next step.
__attribute__((target("ssse3"))) void swap_shuffled(unsigned char *dst, const unsigned char *src,
                                                    std::size_t pixels)
{
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  for (; pixels >= 6; pixels -= 5, src += 15, dst += 15)
  {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(v, order));
  }
  swap_bytewise(dst, src, pixels);
}
#endif

} // namespace

void swap_red_blue(unsigned char *dst, const unsigned char *src, std::size_t pixels)
{
#ifdef VELMORA_HAVE_SSSE3_SWAP
  if (pixels >= 6 && __builtin_cpu_supports("ssse3"))
  {
    swap_shuffled(dst, src, pixels);
    return;
  }
#endif
  swap_bytewise(dst, src, pixels);
}
