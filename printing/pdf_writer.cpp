// The image-to-PDF writer: document layout, page fitting, dates, metadata, output.
#include "printing/pdf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends printf-formatted text.
__attribute__((format(printf, 2, 3))) void appendf(std::string &s, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures: with a null buffer vsnprintf returns the length the text needs.
  // It consumes ap, so the copy in ap2 is kept for the second pass.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    std::size_t old = s.size();
    // One extra byte makes room for the terminator vsnprintf always writes. The next resize drops
    // it again, so the string ends exactly at the formatted text.
    s.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(s.data() + old, static_cast<std::size_t>(n) + 1, format, ap2);
    s.resize(old + static_cast<std::size_t>(n));
  }
  va_end(ap2);
}

// A text inside a PDF literal string: backslash and parentheses are escaped so that any
// text keeps the dictionary intact.
std::string pdf_string(const std::string &text)
{
  std::string out;
  // Only the three characters that end or escape a literal string are prefixed with a backslash.
  // For example, "a(b)" becomes "a\(b\)". Every other byte, including non-ASCII ones, is copied
  // unchanged.
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')')
      out += '\\';
    out += c;
  }
  return out;
}

// A text inside an XML element.
std::string xml_text(const std::string &text)
{
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c; break;
    }
  }
  return out;
}

// Converts inches to whole points, truncating, and clamps the result to the accepted range. For
// example, 8.5 inches gives 612 points. The negated comparison also sends NaN to the minimum,
// because every comparison with NaN is false.
unsigned to_points(double inches)
{
  double points = inches * 72.0;
  if (!(points >= IMAGE2PDF_MIN_POINTS))
    return IMAGE2PDF_MIN_POINTS;
  if (points >= IMAGE2PDF_MAX_POINTS)
    return IMAGE2PDF_MAX_POINTS;
  return static_cast<unsigned>(points);
}

int effective_dpi(int dpi)
{
  // A missing or invalid resolution of 0 or less counts as 72 dpi. At 72 dpi one pixel becomes one
  // point.
  return dpi <= 0 ? 72 : dpi;
}

// Reads the headers of a bitmap file (the size and resolution of its image).
bool image_dimension(const char *path, bmp_info &info)
{
  // stat only checks that the path exists; its result is not otherwise used.
  struct stat st {};
  if (stat(path, &st) != 0) {
    std::fprintf(stderr, "stat: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "getImageDimension: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  unsigned char head[54];
  // A file shorter than the 54-byte buffer gives a smaller n, and n is passed on so that
  // bmp_read_info sees only the bytes actually read.
  std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (!bmp_read_info(head, n, info)) {
    std::fprintf(stderr, "getImageDimension: %s: not a bitmap\n", path);
    return false;
  }
  return true;
}

struct writer_options {
  const char *output = nullptr;
  bool auto_size = false;
  double width = 0;   // hundredths of an inch
  double length = 0;
  std::string title;
  std::string author;
  std::string keywords;
  bool have_author = false;
};

bool parse_options(int argc, const char *const argv[], writer_options &o)
{
  for (int i = 1; i < argc; ++i) {
    const char *opt = argv[i];
    // Every option takes a value, so an option in last position fails here. A missing value never
    // reaches the comparisons below.
    if (!opt || i + 1 >= argc || !argv[i + 1]) {
      std::fprintf(stderr, "Jpeg2PDF: option %s needs a value\n", opt ? opt : "(null)");
      return false;
    }
    const char *value = argv[++i];
    if (std::strcmp(opt, "-o") == 0) {
      o.output = value;
    } else if (std::strcmp(opt, "-p") == 0) {
      if (std::strcmp(value, "auto") != 0) {
        std::fprintf(stderr, "Jpeg2PDF: unknown page size %s\n", value);
        return false;
      }
      o.auto_size = true;
    } else if (std::strcmp(opt, "-w") == 0) {
      // atof gives 0 for text that is not a number, which fails the page-size check below unless
      // "-p auto" was given.
      o.width = std::atof(value);
    } else if (std::strcmp(opt, "-l") == 0) {
      o.length = std::atof(value);
    } else if (std::strcmp(opt, "-t") == 0) {
      o.title = value;
    } else if (std::strcmp(opt, "-a") == 0) {
      o.author = value;
      o.have_author = true;
    } else if (std::strcmp(opt, "-k") == 0) {
      o.keywords = value;
    } else {
      std::fprintf(stderr, "Jpeg2PDF: unknown option %s\n", opt);
      return false;
    }
  }
  if (!o.output) {
    std::fprintf(stderr, "Jpeg2PDF: no output file (-o)\n");
    return false;
  }
  // A fixed size needs both sides positive. "-p auto" makes width and length irrelevant, even if
  // they were given.
  if (!o.auto_size && (o.width <= 0 || o.length <= 0)) {
    std::fprintf(stderr, "Jpeg2PDF: no page size (-p auto, or -w and -l)\n");
    return false;
  }
  return true;
}

// Page size from the bitmaps: the largest shorter side by the largest longer side.
bool find_page_size(const char *const bitmaps[], int count, double &width, double &height)
{
  width = height = 0;
  for (int i = 0; i < count; ++i) {
    bmp_info info{};
    if (!bitmaps[i] || !image_dimension(bitmaps[i], info))
      return false;
    double w = info.width / static_cast<double>(effective_dpi(info.xdpi));
    double h = info.height / static_cast<double>(effective_dpi(info.ydpi));
    // Each image is measured independent of orientation, so the result fits any image turned
    // either way. For example, a 6x8 inch image and a 10x5 inch image give a page of 6 by 10
    // inches.
    width = std::max(width, std::min(w, h));
    height = std::max(height, std::max(w, h));
  }
  return true;
}

// Writes the document to path, replacing any file there; a partial file is removed.
bool write_output(const image2pdf_doc &doc, const char *path, long long total)
{
  std::printf("Output the PDF Data Buffer to file ...\n");
  // Any existing file is removed before "wb+" creates a new one.
  unlink(path);
  FILE *out = std::fopen(path, "wb+");
  if (!out) {
    std::fprintf(stderr, "Can't open file '%s'. Aborted.\n", path);
    return false;
  }
  std::printf("Writing file '%s' (%lld bytes) ...\n", path, total);
  bool ok = image2pdf_write(doc, out) != 0;
  // fflush and fclose are always evaluated, even after a failed write, so the file is always
  // closed. A failure at any of the three steps deletes the partial file.
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "Can't write file '%s'. Aborted.\n", path);
    unlink(path);
    return false;
  }
  std::printf("Done.\n");
  return true;
}

} // namespace

int image2pdf_make_dates(image2pdf_dates &dates)
{
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  char iso[64];
  std::size_t n = 0;
  if (localtime_r(&now, &tm))
    n = std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S%z", &tm);
  if (n == 0) {
    // UTC without touching the process's TZ, which other threads read.
    if (gmtime_r(&now, &tm))
      n = std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+0000", &tm);
    if (n == 0) {
      std::printf("strftime failed");
      return 0;
    }
  }
  std::string s(iso, n);
  // A colon is inserted into the offset to make the ISO form. For example, "...T01:02:03+0100" (24
  // characters) becomes "...T01:02:03+01:00" (25 characters).
  if (s.size() == 24 && (s[19] == '+' || s[19] == '-'))
    s = s.substr(0, 22) + ":" + s.substr(22);
  dates.iso = s;
  // YYYY-MM-DDTHH:MM:SS+hh:mm -> YYYYMMDDHHMMSS+hh'mm'
  dates.pdf.clear();
  // The digits of the first 19 characters give YYYYMMDDHHMMSS, which is 14 digits. The
  // 25-character form then supplies the sign and hours from positions 19 to 21 and the minutes
  // from positions 23 and 24.
  for (std::size_t i = 0; i < 19 && i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      dates.pdf += s[i];
  }
  if (s.size() == 25)
    dates.pdf += s.substr(19, 3) + "'" + s.substr(23, 2) + "'";
  return 1;
}

std::string image2pdf_default_author()
{
  for (const char *name : {"SUDO_USER", "USER", "USERNAME", "LOGNAME"}) {
    if (const char *v = std::getenv(name))
      return v;
  }
  return "anonymous";
}

void image2pdf_begin(image2pdf_doc &doc, double width_inches, double height_inches, double margin)
{
  // The document is reset, so nothing carries over from an earlier use of the same object.
  doc = image2pdf_doc{};
  doc.page_width = to_points(width_inches);
  doc.page_height = to_points(height_inches);
  doc.margin = margin;
  doc.printable_width = doc.page_width - 2.0 * margin * 72.0;
  doc.printable_height = doc.page_height - 2.0 * margin * 72.0;
  // Object 1 is kept for the page tree, which can only be written once every page is known. Page
  // objects therefore start at 2.
  doc.next_object = 2;
  appendf(doc.header, "%%PDF-1.4\n%%%cImage2PDF by Quorvane%c\n", 0xFF, 0xFF);
  // From here on, offset counts every byte before the next object. The cross-reference entries are
  // computed from it without anything being written.
  doc.offset = doc.header.size();
  doc.xref.assign(2, 0);  // entry 0 (free) and the page tree's, filled at the end
}

int image2pdf_add_bitmap(image2pdf_doc &doc, bmp_image &&image, int xdpi, int ydpi)
{
  if (doc.page_count >= IMAGE2PDF_MAX_PAGES) {
    std::printf("Add JPEG into PDF Skipped. Reason: Reached Max Page Number (%d) in single PDF.\n",
                IMAGE2PDF_MAX_PAGES);
    return 0;
  }
  // Three components give an RGB image. Any other count is written as grey.
  const bool colour = image.components == 3;
  const int w = image.info.width;
  const int h = image.info.height;
  // Each page uses five consecutive objects: n is the image, n+1 the page, n+2 the content stream,
  // n+3 its length and n+4 the resources. The first page therefore uses objects 2 to 6.
  const int n = doc.next_object;
  image2pdf_page page{};
  page.width = w;
  page.height = h;
  page.page_object = n + 1;
  page.data = std::move(image.pixels);
  doc.xref.resize(static_cast<std::size_t>(n) + 5);

  appendf(page.image_head,
          "\n%d 0 obj\n<<\n/Type /XObject\n/Subtype /Image\n/Name /Im0\n/Filter []\n"
          "/BitsPerComponent 8\n/ColorSpace /%s\n/Width %d\n/Height %d\n/Length %zu>>\nstream\n",
          n, colour ? "DeviceRGB" : "DeviceGray", w, h, page.data.size());
  // The image head begins with a newline, so the object itself starts one byte after the current
  // offset.
  doc.xref[n] = doc.offset + 1;
  doc.offset += page.image_head.size() + page.data.size();
  page.rest = "\nendstream\nendobj\n";

  // Size in points at the image's resolution; wider than tall makes a landscape page.
  const double iw = w * 72.0 / effective_dpi(xdpi);
  const double ih = h * 72.0 / effective_dpi(ydpi);
  // The page box is turned for landscape images. For example, 1000x500 pixels at 100 dpi measures
  // 720x360 points, so on a 612x792 page the box becomes 792x612.
  const bool upright = ih >= iw;
  const double box_w = upright ? doc.page_width : doc.page_height;
  const double box_h = upright ? doc.page_height : doc.page_width;
  const double aspect = iw / ih;
  double draw_w;
  double draw_h;
  // When the box is wider than the image's aspect ratio, the height limits the drawing; otherwise
  // the width does. Continuing the example: 792/612 is about 1.29, which is less than the aspect
  // of 2. The drawing is then 792x396 points, centred at x 0 and y 108.
  if (box_w / box_h > aspect) {
    draw_h = box_h;
    draw_w = box_h * aspect;
  } else {
    draw_w = box_w;
    draw_h = box_w / aspect;
  }
  const double x = (box_w - draw_w) * 0.5;
  const double y = (box_h - draw_h) * 0.5;

  std::string content;
  // The first matrix moves the origin to the centred corner. The second scales the unit-square
  // image to the drawn size.
  appendf(content, "q\n1 0 0 1 %.2f %.2f cm\n%.2f 0 0 %.2f 0 0 cm\n/Im%d Do\nQ\n", x, y, draw_w,
          draw_h, doc.image_counter);

  std::size_t mark = page.rest.size();
  // offset already includes the image head and data. The page object starts after the "endstream
  // endobj" text that is the first part of rest.
  doc.xref[n + 1] = doc.offset + mark;
  appendf(page.rest,
          "%d 0 obj\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 %.2f %.2f]/Contents %d 0 R/Resources %d 0 R>>\nendobj\n",
          n + 1, box_w, box_h, n + 2, n + 4);
  doc.xref[n + 2] = doc.offset + page.rest.size();
  // The stream length is an indirect reference to object n+3, which is written after the stream
  // and holds the content's size.
  appendf(page.rest, "%d 0 obj\n<</Length %d 0 R>>stream\n%sendstream\nendobj\n", n + 2, n + 3,
          content.c_str());
  doc.xref[n + 3] = doc.offset + page.rest.size();
  appendf(page.rest, "%d 0 obj\n%ld\nendobj\n", n + 3, static_cast<long>(content.size()));
  doc.xref[n + 4] = doc.offset + page.rest.size();
  appendf(page.rest, "%d 0 obj\n<</ProcSet[/PDF/%s]/XObject<</Im%d %d 0 R>>>>\nendobj\n", n + 4,
          colour ? "ImageC" : "ImageB", doc.image_counter, n);
  doc.offset += page.rest.size();

  doc.next_object = n + 5;
  ++doc.image_counter;
  ++doc.page_count;
  doc.pages.push_back(std::move(page));
  return 1;
}

long long image2pdf_end(image2pdf_doc &doc, const image2pdf_texts &texts, const image2pdf_dates &dates)
{
  // After the last page, three more objects are added: m is the metadata, m+1 the information
  // dictionary and m+2 the catalog. With one page, m is 7 and the table has 10 entries.
  const int m = doc.next_object;
  doc.xref.resize(static_cast<std::size_t>(m) + 3);
  std::string &t = doc.trailer;
  t.clear();

  std::string packet;
  packet += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  packet += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  packet += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  packet += "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  packet += "<dc:title>" + xml_text(texts.title) + "</dc:title>\n";
  packet += "<dc:subject>" + xml_text(texts.subject) + "</dc:subject>\n";
  packet += "<dc:creator>" + xml_text(texts.creator) + "</dc:creator>\n";
  packet += "<dc:date>" + dates.iso + "</dc:date>\n";
  packet += "</rdf:Description>\n";
  packet += "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
  packet += "<xmp:CreateDate>" + dates.iso + "</xmp:CreateDate>\n";
  packet += "<xmp:CreatorTool>" + xml_text(texts.creator) + "</xmp:CreatorTool>\n";
  packet += "<xmp:MetadataDate>" + dates.iso + "</xmp:MetadataDate>\n";
  packet += "</rdf:Description>\n";
  packet += "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n";
  packet += "<pdf:Keywords>" + xml_text(texts.keywords) + "</pdf:Keywords>\n";
  packet += "<pdf:PDFVersion>1.4</pdf:PDFVersion>\n";
  packet += "<pdf:Producer>" + xml_text(texts.producer) + "</pdf:Producer>\n";
  packet += "</rdf:Description>\n";
  packet += "</rdf:RDF>\n";
  packet += "</x:xmpmeta>\n";
  packet += "<?xpacket end=\"r\"?>\n";

  // Trailer offsets count from doc.offset, which already covers the header and every page's bytes.
  doc.xref[m] = doc.offset + t.size();
  appendf(t, "%d 0 obj\n<</Type/Metadata /Subtype/XML /Length %zu>>\nstream\n%sendstream\nendobj\n", m,
          packet.size(), packet.c_str());
  doc.xref[m + 1] = doc.offset + t.size();
  appendf(t,
          "%d 0 obj\n<<\n/Title (%s)\n/Author (%s)\n/Keywords (%s)\n/Subject (%s)\n/Producer (%s)\n"
          "/Creator (%s)\n/CreationDate (D:%s)\n/ModDate (D:%s)\n>>\nendobj\n",
          m + 1, pdf_string(texts.title).c_str(), pdf_string(texts.author).c_str(),
          pdf_string(texts.keywords).c_str(), pdf_string(texts.subject).c_str(),
          pdf_string(texts.producer).c_str(), pdf_string(texts.creator).c_str(), dates.pdf.c_str(),
          dates.pdf.c_str());
  doc.xref[m + 2] = doc.offset + t.size();
  appendf(t, "%d 0 obj\n<</Type/Catalog /Pages 1 0 R /Metadata %d 0 R>>\nendobj\n", m + 2, m);

  std::string kids;
  for (const image2pdf_page &p : doc.pages)
    appendf(kids, "%d 0 R ", p.page_object);
  // The trailing space is removed. With no pages, Kids is an empty array and Count is 0.
  if (!kids.empty())
    kids.pop_back();
  // The page tree is written last, but its offset goes into entry 1, which was reserved at the
  // start.
  doc.xref[1] = doc.offset + t.size();
  appendf(t, "1 0 obj\n<</Type/Pages /Kids [%s] /Count %d>>\nendobj\n", kids.c_str(), doc.page_count);

  const std::uint64_t xref_offset = doc.offset + t.size();
  // Each entry has a 10-digit offset field. Offsets grow through the document, so checking the
  // table's own offset covers every entry before it.
  if (xref_offset > 9999999999ULL)
    return -1;
  appendf(t, "xref\n0 %d\n", m + 3);
  appendf(t, "%010d 65535 f \n", 0);
  for (int i = 1; i <= m + 2; ++i)
    appendf(t, "%010llu 00000 %c \n", static_cast<unsigned long long>(doc.xref[i]), 'n');
  appendf(t, "trailer\n<</Root %d 0 R /Info %d 0 R /Size %d>>\n", m + 2, m + 1, m + 3);
  appendf(t, "startxref\n%llu\n%%%%EOF\n", static_cast<unsigned long long>(xref_offset));
  return static_cast<long long>(doc.offset + t.size());
}

int image2pdf_write(const image2pdf_doc &doc, FILE *out)
{
  // Empty parts are skipped without calling fwrite.
  auto put = [out](const void *p, std::size_t n) { return n == 0 || std::fwrite(p, 1, n, out) == n; };
  // The writing order (header, then each page's head, data and rest, then the trailer) is the
  // order the offsets were computed in. Changing it would break the cross-reference table.
  if (!put(doc.header.data(), doc.header.size()))
    return 0;
  for (const image2pdf_page &p : doc.pages) {
    if (!put(p.image_head.data(), p.image_head.size()) || !put(p.data.data(), p.data.size()) ||
        !put(p.rest.data(), p.rest.size()))
      return 0;
  }
  return put(doc.trailer.data(), doc.trailer.size()) ? 1 : 0;
}

int jpeg2pdf_main(int argc, const char *const argv[], const char *const bitmaps[], int count,
                  const std::atomic_int *cancel)
{
  writer_options o;
  // A positive count with no bitmap array, or a negative count, fails before anything is built.
  if (argc < 1 || !argv || !parse_options(argc, argv, o) || count < 0 || (count > 0 && !bitmaps))
    return 1;

  // Option sizes are in hundredths of an inch. For example, 850 and 1100 give an 8.5 by 11 inch
  // page.
  double width_in = o.width / 100.0;
  double height_in = o.length / 100.0;
  if (o.auto_size) {
    if (!find_page_size(bitmaps, count, width_in, height_in)) {
      std::fprintf(stderr, "Find Maximum Dimensions error.\n");
      return 1;
    }
  }
  std::printf("Paper size: %.2f x %.2f inches (%.2f x %.2f cm)\n", width_in, height_in, width_in * 2.54,
              height_in * 2.54);

  image2pdf_dates dates;
  if (!image2pdf_make_dates(dates))
    return 1;

  image2pdf_doc doc;
  image2pdf_begin(doc, width_in, height_in, 0.0);
  for (int i = 0; i < count; ++i) {
    // The cancel flag is checked once before each image. An image already being read or added is
    // finished before the check comes round again.
    if (cancel && cancel->load() != 0) {
      std::fprintf(stderr, "Error, We need cancel (%d / %d)....\n", i, count);
      return 1;
    }
    bmp_image image{};
    // error starts as an empty string, so the comparisons below stay valid when reading fails
    // without setting it.
    const char *error = "";
    if (!bitmaps[i] || !bmp_read_file(bitmaps[i], image, &error)) {
      if (std::strcmp(error, "dimension") == 0)
        std::fprintf(stderr, "Can't obtain image dimension from '%s'. Aborted.\n", bitmaps[i]);
      else if (std::strcmp(error, "depth") == 0)
        std::printf("Error, bitspp:%d \n", image.info.bits_per_pixel);
      std::fprintf(stderr, "Insert JPEG %d / %d error.\n", i, count);
      return 1;
    }
    // The resolution is normalised here so that the printed dpi matches what add_bitmap uses.
    const int xdpi = effective_dpi(image.info.xdpi);
    const int ydpi = effective_dpi(image.info.ydpi);
    std::printf("Adding %s (%dx%d, %.0fx%.0f dpi)\n", bitmaps[i], image.info.width, image.info.height,
                static_cast<double>(xdpi), static_cast<double>(ydpi));
    image2pdf_add_bitmap(doc, std::move(image), xdpi, ydpi);
  }

  image2pdf_texts texts;
  texts.title = o.title;
  texts.author = o.have_author ? o.author : image2pdf_default_author();
  texts.keywords = o.keywords;
  texts.subject = IMAGE2PDF_SUBJECT;
  texts.creator = IMAGE2PDF_CREATOR;
  texts.producer = IMAGE2PDF_PRODUCER;
  long long total = image2pdf_end(doc, texts, dates);
  if (total < 0) {
    std::fprintf(stderr, "Memory allocation error.\n");
    return 1;
  }
  return write_output(doc, o.output, total) ? 0 : 1;
}

int Jpeg2PDFURF(const char *pdf_path, const char *const bitmaps[], int count, double page_width,
                double page_length, const std::atomic_int *cancel, const char *title,
                const char *keywords, const char *author)
{
  if (!pdf_path)
    return 1;
  std::vector<std::string> args{"Jpeg2PDF", "-o", pdf_path};
  // A fixed size is used only when both sides are positive. Otherwise the page size is taken from
  // the bitmaps.
  if (page_width > 0 && page_length > 0) {
    char w[64];
    char l[64];
    // "%0.0f" rounds to whole hundredths of an inch. For example, 849.6 becomes "850".
    std::snprintf(w, sizeof w, "%0.0f", page_width);
    std::snprintf(l, sizeof l, "%0.0f", page_length);
    args.insert(args.end(), {"-w", w, "-l", l});
  } else {
    args.insert(args.end(), {"-p", "auto"});
  }
  if (title && *title)
    args.insert(args.end(), {"-t", title});
  if (author && *author)
    args.insert(args.end(), {"-a", author});
  if (keywords && *keywords)
    args.insert(args.end(), {"-k", keywords});
  // The pointers refer into args, which is not changed after this point, so they stay valid
  // through the call.
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  return jpeg2pdf_main(static_cast<int>(argv.size()), argv.data(), bitmaps, count, cancel);
}
