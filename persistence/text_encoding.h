// Character set handling for the XML files: byte-order marks, the encoding a document
// declares, UTF-8 validity, UTF-16 and conversion of any charset the C library's iconv knows.
//
// Pure functions without shared state; any thread. Text in memory is always UTF-8. Bytes that
// are not valid in their charset become U+FFFD; characters that the target charset cannot
// hold are written as XML character references ("&#NNN;") so that no text is lost.
#ifndef VELMORA_PERSISTENCE_TEXT_ENCODING_H
#define VELMORA_PERSISTENCE_TEXT_ENCODING_H

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::xml {

// The UTF-8 form of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void appendUtf8(std::string &out, std::uint32_t codePoint);

// Decodes one UTF-8 sequence at bytes[pos]; returns its length (1 for an invalid byte, whose
// code point is then reported as 0xFFFFFFFF).
std::size_t decodeUtf8(std::string_view bytes, std::size_t pos, std::uint32_t &codePoint);

// UTF-16 (little- or big-endian bytes, an odd last byte ignored) to UTF-8; unpaired
// surrogates become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

// UTF-8 to UTF-16 bytes; invalid UTF-8 bytes become U+FFFD.
std::string utf8ToUtf16(std::string_view text, bool bigEndian);

// The encoding a document names for itself, looked for in its first bytes: the encoding of a
// leading "<?xml ... ?>" declaration, or the charset of an HTML meta element whose http-equiv
// is "Content-Type" inside html/head. Empty when it names none.
std::string declaredEncoding(std::string_view head);

// The iconv name for a charset name read from a document: names of 100 characters or more,
// names with characters that are not part of charset names, and names iconv does not know
// give an empty result. A few Windows and legacy aliases are mapped to their iconv names.
std::string iconvCharsetName(std::string_view name);

// True for the UTF-16 and UTF-32 families (and their Windows names), whose files can only be
// recognised by their byte-order mark.
bool isWideCharset(std::string_view iconvName);

// The charset of the user's locale (LC_CTYPE), used for files that declare nothing and are
// not UTF-8. A locale that is itself UTF-8 or plain ASCII cannot be the source of such bytes;
// they are then taken as Windows-1252, the code page these files are written in on Windows.
std::string legacyCharset();

// Converts bytes of the given iconv charset to UTF-8. Invalid or truncated input becomes
// U+FFFD. False only when iconv cannot convert from that charset.
bool convertToUtf8(std::string_view bytes, const std::string &charset, std::string &out);

// Converts UTF-8 text to the given iconv charset. A character the charset cannot hold is
// written as "&#NNN;". False only when iconv cannot convert to that charset.
bool convertFromUtf8(std::string_view text, const std::string &charset, std::string &out);

} // namespace velmora::xml

#endif
