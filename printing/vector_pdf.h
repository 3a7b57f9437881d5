// The vector document of a print job: a new PDF whose pages are the paper of the job, each
// holding a source PDF page or a picture, placed where the raster path puts its bitmap. A
// source page's own content and resources are carried over as a form (fonts and pictures
// copied as they are, once per document) after MuPDF has interpreted the page within the
// job's bounds; its annotations, and a page that cannot be carried over, are drawn through
// MuPDF's PDF device. Pictures stay compressed (a JPEG passes through undecoded). The
// document is written to a byte sink at the end.
//
// Owns: the document being built, inside a print job's MuPDF context (MupdfJob), whose
// memory limit and abort flag bound it. Belongs to the job thread.
#ifndef VELMORA_PRINTING_VECTOR_PDF_H
#define VELMORA_PRINTING_VECTOR_PDF_H

#include "printing/page_stream.h"

#include <string>

class MupdfJob;
class PdfSource;
typedef struct pdf_document pdf_document;
typedef struct pdf_graft_map pdf_graft_map;
typedef struct fz_image fz_image;

// The device's page (device pixels at dpiX x dpiY), its printable area and where a page's
// content goes, in device pixels from the paper's top-left corner.
struct DevicePlacement
{
  int dpiX = 0;
  int dpiY = 0;
  int pageWidth = 0;
  int pageHeight = 0;
  int clipX = 0;
  int clipY = 0;
  int clipWidth = 0;
  int clipHeight = 0;
  long destX = 0;
  long destY = 0;
  long destWidth = 0;
  long destHeight = 0;
};

// A source page: drawn as the rasteriser renders it (zoom in device pixels
// per point, turned by rotation degrees), its box at that zoom from (boxX0, boxY0) of
// boxWidth x boxHeight goes onto the device's destination rectangle.
struct VectorPagePlacement
{
  DevicePlacement device;
  double zoom = 1;
  int rotation = 0;
  double boxX0 = 0;
  double boxY0 = 0;
  int boxWidth = 0;
  int boxHeight = 0;
};

// A picture onto the destination, turned a quarter clockwise first when asked.
struct VectorPicturePlacement
{
  DevicePlacement device;
  bool turnClockwise = false;
};

class VectorPdf
{
public:
  explicit VectorPdf(MupdfJob &job);
  ~VectorPdf();
  VectorPdf(const VectorPdf &) = delete;
  VectorPdf &operator=(const VectorPdf &) = delete;

  // False when the document could not be made.
  bool ok() const { return doc_ != nullptr; }
  int pages() const { return pages_; }

  // Adds a page holding a source page. False (and *error) when MuPDF cannot write it as vector
  // content, runs out of the job's memory or is aborted; nothing is added then.
  bool addPdfPage(const PdfSource &source, int page, const VectorPagePlacement &placement,
                  std::string *error);
  // Reads a picture file without decoding it (HEIC is decoded: PDF has no HEIC filter) and
  // gives its size; the declared size is checked against IMAGE_MAX_PIXELS first.
  bool loadPicture(const std::string &path, int &width, int &height, std::string *error);
  // True when the last picture declared more pixels than allowed (no other path may take it).
  bool pictureRefused() const { return pictureRefused_; }
  // Adds a page holding the loaded picture.
  bool addPicture(const VectorPicturePlacement &placement, std::string *error);
  // Writes the document, compressed, to the sink. False when the sink or MuPDF failed.
  bool write(const ByteSink &sink, std::string *error);

private:
  bool grafted(int page, const VectorPagePlacement &placement);
  bool redrawPdfPage(const PdfSource &source, int page, const VectorPagePlacement &placement,
                     std::string *error);

  MupdfJob &job_;
  pdf_document *graftedFrom_ = nullptr;
  pdf_graft_map *map_ = nullptr;
  pdf_document *doc_ = nullptr;
  fz_image *picture_ = nullptr;
  int pages_ = 0;
  bool pictureRefused_ = false;
};

#endif
