// Greying a vector document: Ghostscript's PDF writer rewrites a PDF with every colour (text,
// drawings, pictures, shadings) turned grey while text stays text and drawings stay paths.
// A grey job's vector document goes to the queue greyed this way: print-color-mode alone is
// a request that a queue's driver may ignore (a PDF or file queue, a PPD without a colour
// option or with one of another name), so the job's pages carry no colour themselves.
//
// Ghostscript is started directly (posix_spawn, never through a shell) with -dSAFER, its
// memory held to GREY_PDF_MAX_MEMORY, in an environment of its own (no GS_OPTIONS of ours),
// with standard input, output and error on /dev/null and no other descriptor of ours. Its
// time is the job's: once the job's control is canceled or out of time it is killed.
//
// Owns: the Ghostscript process of one call, ended (killed when stopped) and reaped before
// the call returns. Called on a print job's thread; calls on different threads share nothing.
#ifndef VELMORA_PRINTING_GREY_PDF_H
#define VELMORA_PRINTING_GREY_PDF_H

#include "printing/print_control.h"

#include <chrono>
#include <cstddef>
#include <string>

// The program, looked up in PATH (Debian's ghostscript package).
constexpr const char *GREY_PDF_PROGRAM = "gs";
// Most memory Ghostscript may hold while it rewrites one document (its -K limit): what the
// document library may hold for one job. Rewriting needs about 25 to 40 MB for documents of
// text and photographs; a document that needs more than this prints through the raster path.
constexpr std::size_t GREY_PDF_MAX_MEMORY = PRINT_JOB_MAX_MEMORY;
// How often the job thread looks at the process and at the job's control while it runs.
constexpr std::chrono::milliseconds GREY_PDF_POLL_PERIOD{20};

enum class GreyPdfResult
{
  Done,        // outPath holds the grey document
  Unavailable, // the program could not be started (not installed)
  Failed,      // the program failed or was ended by a signal
  Stopped,     // the job was canceled or ran out of time: the program was killed
};

// Rewrites the PDF at inPath into outPath with every colour turned grey (outPath is
// replaced). Waits for the program within the control's time; *error (may be null) says why
// when the result is not Done. outPath may hold a partial file after a failure.
GreyPdfResult greyPdf(const std::string &inPath, const std::string &outPath,
                      const PrintJobControl &control, std::string *error);

#endif
