// Random UUIDs (see random_uuid.h).
#include "text/random_uuid.h"

#include "text/hex_text.h"

#include <chrono>
#include <mutex>
#include <random>

std::string random_uuid()
{
  // Shared by all callers, so the generator and the seeded flag are touched only under this mutex.
  static std::mutex lock;
  static std::mt19937_64 generator;
  static bool seeded = false;
  unsigned char bytes[16];
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!seeded)
    {
      std::random_device entropy;
      std::seed_seq seed{entropy(), entropy(), entropy(), entropy(),
                         unsigned(std::chrono::system_clock::now().time_since_epoch().count())};
      generator.seed(seed);
      seeded = true;
    }
    for (int half = 0; half < 2; half++)
    {
      // Each 64-bit draw fills eight bytes, low bits first.
      unsigned long long bits = generator();
      for (int i = 0; i < 8; i++)
        bytes[half * 8 + i] = (unsigned char)(bits >> (8 * i));
    }
  }
  // Outside the lock, on the local copy: byte 6 0xA7 becomes 0x47, and byte 8 0xFF becomes 0xBF.
  bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40); // version 4
  bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80); // variant 10
  return uuid_text(bytes);
}

std::string uuid_text(const unsigned char bytes[16], bool lower)
{
  std::string uuid;
  for (int i = 0; i < 16; i++)
  {
    // Dashes before bytes 4, 6, 8 and 10 group the bytes 4-2-2-2-6.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      uuid += '-';
    append_hex(uuid, bytes[i], lower);
  }
  return uuid;
}
