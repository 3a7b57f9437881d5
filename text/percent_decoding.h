// Percent-decoding (RFC 3986 2.1) of what clients send in request targets and form fields:
// the one decoder of the program.
//
// Owns nothing; a pure function, callable from any thread.
#ifndef VELMORA_TEXT_PERCENT_DECODING_H
#define VELMORA_TEXT_PERCENT_DECODING_H

#include <cstddef>
#include <string_view>

// Decodes text into out, a buffer of size bytes, and ends it with a zero byte: "%HH" becomes
// its byte, and "+" a space when plus_is_space (form fields). The decoded length, or -1 on a
// bad escape, on a zero byte (it would cut the text for whoever reads it as a C string) or
// when the result does not fit. The result is never longer than text.
long percent_decode(std::string_view text, bool plus_is_space, char *out, std::size_t size);

#endif
