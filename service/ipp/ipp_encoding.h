// Appending IPP attributes in their wire form (RFC 8010 section 3.1.4) to a byte string.
//
// Get-Printer-Attributes is the request clients repeat most (Android's print service asks
// every second): its answer is the printer's description, encoded once by libcups, followed
// by the attributes that change (state, reasons, times, supplies). Those are written here
// straight into the answer's bytes, since building them as an ipp_t passes every name and
// value through libcups' process-wide string pool and its lock, on every request.
//
// Owns nothing; pure functions on the caller's string, safe on any thread. Each function
// appends one attribute of the printer group's current position (no group tag is written):
// the first value with the name, further values of a 1setOf with an empty name.
//
// Returns: nothing; values longer than IPP_VALUE_MAX bytes are cut to it (text and keyword
// values on a UTF-8 character boundary), so the result is always valid on the wire.
#ifndef VELMORA_SERVICE_IPP_ENCODING_H
#define VELMORA_SERVICE_IPP_ENCODING_H

#include <cups/ipp.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Longest value an IPP attribute may carry on the wire (a signed 16-bit length).
constexpr size_t IPP_VALUE_MAX = 32767;

// integer or enum (tag IPP_TAG_INTEGER or IPP_TAG_ENUM): four bytes, big-endian.
void ipp_append_integer(std::string *out, ipp_tag_t tag, const char *name, int value);

// boolean: one byte.
void ipp_append_boolean(std::string *out, const char *name, bool value);

// dateTime (RFC 2579, as ippTimeToDate makes it): eleven bytes, in UTC.
void ipp_append_date(std::string *out, const char *name, time_t time);

// One or more values of a string syntax: text, name, keyword, uri, charset, language,
// mimeMediaType or octetString (tag says which). An empty list appends nothing.
void ipp_append_strings(std::string *out, ipp_tag_t tag, const char *name,
                        const std::vector<std::string_view> &values);

#endif
