// Random (version 4) UUIDs for printers, scanners and scan jobs: the one generator of the
// program.
//
// Owns one generator per process, seeded from the system's entropy and the time (two
// processes started in the same second must not make one UUID); any thread (it locks).
#ifndef VELMORA_TEXT_RANDOM_UUID_H
#define VELMORA_TEXT_RANDOM_UUID_H

#include <string>

// A new UUID as 36 characters of lowercase text: 122 random bits, version 4, variant 10.
std::string random_uuid();
// The 16 bytes of a UUID as its 36 characters of text (8-4-4-4-12 hexadecimal digits),
// lowercase or capitals.
std::string uuid_text(const unsigned char bytes[16], bool lower = true);

#endif
