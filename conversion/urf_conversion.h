// Raster to PDF conversion: decodes an Apple raster or PWG raster file (urf_decoder.h tells
// them apart) into page bitmaps beside it while the PDF writer turns each finished bitmap
// into a compressed page of the PDF, and removes every intermediate file.
//
// Owns: the intermediate bitmaps of one conversion, named uniquely per conversion in the
// URF file's folder (a reserved ".Temp_Page_XXXXXX" name), so that conversions of several
// jobs or printers run at the same time without sharing a file. The decoder runs on a thread
// of its own and stays at most URF_PAGES_AHEAD bitmaps ahead of the writer, which removes
// each bitmap as soon as it has read it: disk use stays at a few pages beyond the PDF, and
// memory at the writer's encoders' pages (see pdf_writer.h), whatever the page count.
//
// A conversion is bounded in time: a watch thread of its own raises the decoder's stop flag
// (at once when the caller's cancel flag is already raised at the start) once the caller's
// cancel flag is raised or the time limit has passed; the writer looks at the caller's flag
// itself, up to putting the PDF in place, so a cancel raised before the conversion ends is
// never missed.
//
// Called from the job processing thread of each job; no shared state between calls.
#ifndef VELMORA_CONVERSION_URF_CONVERSION_H
#define VELMORA_CONVERSION_URF_CONVERSION_H

#include "conversion/urf_decoder.h"

#include <atomic>
#include <chrono>
#include <cstddef>

// Longest directory a URF path may have, terminating zero included.
constexpr std::size_t URF_DIRECTORY_MAX = 1024;

// Bitmaps decoded but not yet taken by the writer, at most.
constexpr int URF_PAGES_AHEAD = 2;

// Longest a conversion may take; past it the conversion stops and fails (timed_out). The
// largest document the decoder's other limits let through (URF_MAX_DOCUMENT_BYTES of
// 600-dpi colour pages) converts in about 75 s on a busy two-core machine; five minutes
// leave room for a slower one, and a conversion that takes longer frees its printer.
constexpr std::chrono::seconds URF_CONVERSION_TIME_LIMIT{300};
// How often the watch looks at the caller's cancel flag.
constexpr std::chrono::milliseconds URF_CANCEL_POLL_PERIOD{50};

// Converts the URF or PWG raster file urf_path into the PDF pdf_path (paths UTF-8, "/" separators).
// Page width and length are in hundredths of an inch, 0 for a page size taken from the pages.
// cancel (may be null) stops the conversion when it becomes non-zero, also in the middle of
// a page, and so does time_limit passing; title, keywords and author may be null. With
// reverse set the last URF page comes first. Only a document decoded whole is converted: a
// file that ends early, a refused page or one beyond URF_DEFAULT_LIMITS fails the
// conversion. Returns 0 on success (the URF file and the bitmaps are then deleted) and 1 on
// failure (the URF file stays; no bitmap and no PDF is left, and an existing file at
// pdf_path is untouched). status (may be null) tells why: complete on success, cancelled,
// timed_out, the decoder's reason, or write_error when the writer failed (the PDF could not
// be written, or there was no memory for a page's image).
int urf_to_pdf(const char *urf_path, const char *pdf_path, double page_width, double page_length,
               const std::atomic_int *cancel, const char *title, const char *keywords,
               const char *author, int reverse, urf_status *status = nullptr,
               std::chrono::milliseconds time_limit = URF_CONVERSION_TIME_LIMIT);

// Copies the directory of path, including its final separator ("./" when the path has
// none), into buffer. Returns 1, or 0 when it does not fit into size bytes.
int urftobmp_get_directory(const char *path, char *buffer, std::size_t size);

#endif
