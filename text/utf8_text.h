// Wire-safe texts: what the host hands the service (names, locations, makes, models) goes
// into IPP text and name attributes and into DNS-SD TXT values, which must be valid UTF-8
// and must fit their size limits. The one UTF-8 check, UTF-8 cut and ASCII case-insensitive
// comparison of the program (library velmora_text, also used by the stored files).
//
// Owns nothing; pure functions, callable from any thread.
#ifndef VELMORA_TEXT_UTF8_TEXT_H
#define VELMORA_TEXT_UTF8_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 1 when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-off sequences), else 0.
int utf8_is_valid(std::string_view text);

// A copy of text (NULL counts as "") in which every ill-formed sequence is replaced by
// U+FFFD, one replacement per maximal ill-formed subpart, as Unicode recommends. Valid
// input comes back unchanged.
std::string utf8_repair(const char *text);

// The longest prefix of text that is at most max_bytes long and does not end inside a
// character. text must be valid UTF-8.
std::string utf8_cut(std::string_view text, std::size_t max_bytes);

// Length of the well-formed character at text[pos] (1 to 4) with its code point in
// *code_point, or 0 when an ill-formed sequence starts there or pos is at the end.
std::size_t utf8_decode(std::string_view text, std::size_t pos, std::uint32_t *code_point);

// Where the character after the one at text[pos] starts: past its first byte and any
// continuation bytes that follow (an ill-formed sequence counts as one character).
std::size_t utf8_next(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void utf8_append(std::string &out, std::uint32_t code_point);

// text with its ASCII letters lowercased, whatever the process's locale (host names).
std::string ascii_lowercase(std::string_view text);

// True when a and b are equal with ASCII letters folded, whatever the process's locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

#endif
