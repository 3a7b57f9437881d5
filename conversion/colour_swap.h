// Byte-order swap between red-green-blue and blue-green-red pixels (URF and PDF order on one
// side, BMP order on the other). The same swap serves both directions.
//
// Owns: nothing; a pure function on the caller's buffers, callable from any thread.
#ifndef VELMORA_CONVERSION_COLOUR_SWAP_H
#define VELMORA_CONVERSION_COLOUR_SWAP_H

#include <cstddef>

// Writes `pixels` 3-byte pixels from src to dst with their first and third bytes exchanged.
// Reads and writes exactly 3 x pixels bytes; dst and src must not overlap.
void swap_red_blue(unsigned char *dst, const unsigned char *src, std::size_t pixels);

#endif
