// URF to PDF conversion: decodes an Apple raster file into page bitmaps beside it, writes
// them into one PDF and removes the intermediate files.
//
// Owns: the intermediate bitmaps of one conversion, named uniquely per conversion in the
// URF file's folder (a reserved ".Temp_Page_XXXXXX" name), so that conversions of several
// jobs or printers run at the same time without sharing a file. Called from the job
// processing thread of each job; no shared state.
#ifndef VELMORA_PRINTING_URF_CONVERSION_H
#define VELMORA_PRINTING_URF_CONVERSION_H

#include <atomic>
#include <cstddef>

// Longest directory a URF path may have, terminating zero included.
constexpr std::size_t URF_DIRECTORY_MAX = 1024;

// Converts the URF file urf_path into the PDF pdf_path (paths UTF-8, "/" separators). Page
// width and length are in hundredths of an inch, 0 for a page size taken from the pages.
// cancel (may be null) stops the conversion when it becomes non-zero; title, keywords and
// author may be null. With reverse set the last URF page comes first. Returns 0 on success
// (the URF file and the bitmaps are then deleted) and 1 on failure (the URF file stays).
int urf_to_pdf(const char *urf_path, const char *pdf_path, double page_width, double page_length,
               const std::atomic_int *cancel, const char *title, const char *keywords,
               const char *author, int reverse);

// Copies the directory of path, including its final separator ("./" when the path has
// none), into buffer. Returns 1, or 0 when it does not fit into size bytes.
int urftobmp_get_directory(const char *path, char *buffer, std::size_t size);

#endif
