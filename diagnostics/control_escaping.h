// Texts that came from clients (user names, job and document names) shown where a control
// character would act instead of show: the log, and the lists a terminal prints. Each C0
// control character and DEL is written as "\xHH", and so is each C1 control character
// (U+0080..U+009F, which some terminals obey as well) as the "\xC2\xHH" of its two bytes, so
// that no value can end a line early, forge one or move the cursor. The one escaper of the
// program: it lives beside the log, its first user, so that every layer may use it.
//
// Owns nothing; pure functions, callable from any thread.
#ifndef VELMORA_DIAGNOSTICS_CONTROL_ESCAPING_H
#define VELMORA_DIAGNOSTICS_CONTROL_ESCAPING_H

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes one byte of text takes once escaped.
constexpr std::size_t CONTROL_ESCAPE_GROWTH = 4;

// Writes text escaped into out, which has room for CONTROL_ESCAPE_GROWTH bytes per byte of
// text (no allocation: the log calls it for every entry). The bytes written.
std::size_t escape_controls(std::string_view text, char *out);

// text escaped, as a string.
std::string escape_controls(std::string_view text);

#endif
