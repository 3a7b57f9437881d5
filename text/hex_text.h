// Hexadecimal digits for percent-encoding, fingerprints and random identifiers: the one
// digit table of the program (diagnostics/, beside text/ and not above it, works its digits
// out instead).
//
// Owns nothing; pure functions, callable from any thread.
#ifndef VELMORA_TEXT_HEX_TEXT_H
#define VELMORA_TEXT_HEX_TEXT_H

#include <string>

// The digit of value's low four bits: a capital letter, or a small one when lower (the
// small letters differ from the capitals by 0x20, a bit the digits 0-9 already carry).
inline char hex_digit(unsigned value, bool lower = false)
{
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return char(kDigits[value & 15] | (lower ? 0x20 : 0));
}

// Appends byte's two digits to out.
inline void append_hex(std::string &out, unsigned char byte, bool lower = false)
{
  out += hex_digit(byte >> 4, lower);
  out += hex_digit(byte, lower);
}

#endif
