// The image-to-PDF writer: document layout, page fitting, dates, metadata, output.
#include "conversion/pdf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <fcntl.h>
#include <libdeflate.h>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

// Appends printf-formatted text.
__attribute__((format(printf, 2, 3))) void appendf(std::string &s, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  // Measuring with a null buffer consumes ap, so the copy ap2 is kept for the real write.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  // A zero count (empty result) or a negative one (encoding error) leaves s unchanged.
  if (n > 0)
  {
    std::size_t old = s.size();
    // One extra byte for the terminator that vsnprintf writes; the final resize trims it off
    // again.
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
  for (char c : text)
  {
    // Every other byte, line breaks included, passes through unchanged.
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
  for (char c : text)
  {
    // Only the three characters that matter in element content are replaced; quotes pass through
    // as they are.
    switch (c)
    {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c; break;
    }
  }
  return out;
}

unsigned to_points(double inches)
{
  double points = inches * 72.0;
  // The negated test also sends NaN to the minimum. Otherwise fractions are truncated: 8.27 inches
  // gives 595.44, so 595 points.
  if (!(points >= IMAGE2PDF_MIN_POINTS))
    return IMAGE2PDF_MIN_POINTS;
  if (points >= IMAGE2PDF_MAX_POINTS)
    return IMAGE2PDF_MAX_POINTS;
  return static_cast<unsigned>(points);
}

int effective_dpi(int dpi)
{
  // A missing or non-positive resolution is treated as 72 dpi, which is one pixel per point.
  return dpi <= 0 ? 72 : dpi;
}

// Settings read from the option list. Width and length stay in hundredths of an inch until
// jpeg2pdf_stream divides them by 100.
struct writer_options
{
  const char *output = nullptr;
  bool auto_size = false;
  double width = 0; // hundredths of an inch
  double length = 0;
  std::string title;
  std::string author;
  std::string keywords;
  bool have_author = false;
  // Flate is the default; -c none turns it off.
  bool compress = true;
  // Lists the pages last to first in the page tree; the image objects keep list order.
  bool reverse = false;
};

bool parse_options(int argc, const char *const argv[], writer_options &o)
{
  // argv[0] is skipped. Every option takes exactly one value, so options are consumed in pairs,
  // and a trailing option without a value fails.
  for (int i = 1; i < argc; ++i)
  {
    const char *opt = argv[i];
    if (!opt || i + 1 >= argc || !argv[i + 1])
    {
      std::fprintf(stderr, "Jpeg2PDF: option %s needs a value\n", opt ? opt : "(null)");
      return false;
    }
    const char *value = argv[++i];
    if (std::strcmp(opt, "-o") == 0)
    {
      o.output = value;
    }
    else if (std::strcmp(opt, "-p") == 0)
    {
      if (std::strcmp(value, "auto") != 0)
      {
        std::fprintf(stderr, "Jpeg2PDF: unknown page size %s\n", value);
        return false;
      }
      o.auto_size = true;
    }
    else if (std::strcmp(opt, "-w") == 0)
    {
      // atof gives 0 on text it cannot read. The size check below rejects that unless -p auto was
      // given.
      o.width = std::atof(value);
    }
    else if (std::strcmp(opt, "-l") == 0)
    {
      o.length = std::atof(value);
    }
    else if (std::strcmp(opt, "-t") == 0)
    {
      o.title = value;
    }
    else if (std::strcmp(opt, "-a") == 0)
    {
      o.author = value;
      o.have_author = true;
    }
    else if (std::strcmp(opt, "-k") == 0)
    {
      o.keywords = value;
    }
    else if (std::strcmp(opt, "-c") == 0)
    {
      if (std::strcmp(value, "none") != 0 && std::strcmp(value, "flate") != 0)
      {
        std::fprintf(stderr, "Jpeg2PDF: unknown compression %s\n", value);
        return false;
      }
      o.compress = std::strcmp(value, "flate") == 0;
    }
    else if (std::strcmp(opt, "-r") == 0)
    {
      // Any value other than "0" turns reverse on.
      o.reverse = std::strcmp(value, "0") != 0;
    }
    else
    {
      std::fprintf(stderr, "Jpeg2PDF: unknown option %s\n", opt);
      return false;
    }
  }
  if (!o.output)
  {
    std::fprintf(stderr, "Jpeg2PDF: no output file (-o)\n");
    return false;
  }
  // Without -p auto, both dimensions must be positive; for example -w 850 -l 1100 is an 8.5 by 11
  // inch page.
  if (!o.auto_size && (o.width <= 0 || o.length <= 0))
  {
    std::fprintf(stderr, "Jpeg2PDF: no page size (-p auto, or -w and -l)\n");
    return false;
  }
  return true;
}

// Writes n bytes to the document's output and counts them.
void put(image2pdf_doc &doc, const void *p, std::size_t n)
{
  // The result is ignored here. A failure stays in doc.objects.failed, which callers check after a
  // group of puts.
  pdf_put(doc.objects, p, n);
}

void put(image2pdf_doc &doc, const std::string &s)
{
  put(doc, s.data(), s.size());
}

// Sizes a buffer for n bytes without copying what it held (its old bytes are not needed).
void reserve_bytes(pixel_buffer &buffer, std::size_t n)
{
  // Freeing first when the buffer must grow keeps resize from copying the old bytes and holding
  // both blocks at once.
  if (buffer.capacity() < n)
  {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  // When the capacity suffices, the block is reused. The uninitialised allocator leaves the new
  // bytes unfilled.
  buffer.resize(n);
}

// Builds the stream of an image row by row: raw rows, or rows with the PNG Up predictor
// (a filter byte 2, then each byte minus the byte above it) ready for compression.
struct row_encoder
{
  // begin must run before row, and finish after the last row.
  row_encoder(image2pdf_image &image, bool flate) : out(image), compress(flate) {}

  image2pdf_image &out;
  bool compress;
  // Bytes per row: width times components, with no padding.
  std::size_t line = 0;
  // The previous row, all zeros before the first one, so the differences of row 0 equal its own
  // bytes.
  std::vector<unsigned char> above;

  bool begin(const bmp_info &info, int components)
  {
    out.width = info.width;
    out.height = info.height;
    out.components = components;
    out.xdpi = info.xdpi;
    out.ydpi = info.ydpi;
    out.compressed = compress;
    out.size = 0;
    // For example, a 2480-pixel colour row takes 7440 bytes, or 7441 once compressed rows get
    // their filter byte.
    line = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(components);
    const std::size_t height = static_cast<std::size_t>(info.height);
    if (compress)
    {
      reserve_bytes(out.rows, (line + 1) * height);
      above.assign(line, 0);
    }
    else
    {
      reserve_bytes(out.data, line * height);
      // Uncompressed, the stream is the raw rows themselves, so its size is known already.
      out.size = line * height;
    }
    return true;
  }

  void row(std::uint32_t y, const unsigned char *pixels)
  {
    if (!compress)
    {
      // Raw rows land at their own y offset.
      std::memcpy(out.data.data() + std::size_t{y} * line, pixels, line);
      return;
    }
    // The Up difference is taken against the previously delivered row, so rows must arrive top to
    // bottom, as the sink delivers them.
    unsigned char *dst = out.rows.data() + std::size_t{y} * (line + 1);
    dst[0] = 2;
    const unsigned char *up = above.data();
    for (std::size_t i = 0; i < line; ++i)
      dst[i + 1] = static_cast<unsigned char>(pixels[i] - up[i]);
    std::memcpy(above.data(), pixels, line);
  }

  // Compresses the predicted rows into the image's stream.
  bool finish()
  {
    if (!compress)
      return true;
    // The compressor is kept on the image and reused for later images encoded into the same
    // image2pdf_image, as each encode_loop does with its own image.
    if (!out.compressor)
    {
      libdeflate_compressor *made = libdeflate_alloc_compressor(IMAGE2PDF_DEFLATE_LEVEL);
      if (!made)
        return false;
      out.compressor = std::shared_ptr<void>(made, [](void *p) {
        libdeflate_free_compressor(static_cast<libdeflate_compressor *>(p));
      });
    }
    auto *c = static_cast<libdeflate_compressor *>(out.compressor.get());
    const std::size_t in = out.rows.size();
    bool ok = true;
    try
    {
      // The bound is the worst case for this input. The compressed length is returned, and 0 means
      // it did not fit.
      reserve_bytes(out.data, libdeflate_zlib_compress_bound(c, in));
      out.size = libdeflate_zlib_compress(c, out.rows.data(), in, out.data.data(), out.data.size());
      ok = out.size > 0;
    }
    catch (const std::bad_alloc &)
    {
      ok = false;
    }
    return ok;
  }
};

// A failed allocation in begin becomes a refusal. bmp_read_file_rows reports it as "sink", and
// image2pdf_encode_file turns that into "memory".
bool sink_begin(void *user, const bmp_info &info, int components)
{
  try
  {
    return static_cast<row_encoder *>(user)->begin(info, components);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
}

// Never stops the read; row only writes into buffers that begin has sized.
bool sink_row(void *user, std::uint32_t y, const unsigned char *pixels)
{
  static_cast<row_encoder *>(user)->row(y, pixels);
  return true;
}

// The image object's head for an encoded image.
std::string image_head(int n, const image2pdf_image &image)
{
  // The head starts with a newline, which is why image2pdf_add_image records the object at offset
  // + 1.
  const bool colour = image.components == 3;
  std::string head;
  // Predictor 12 declares the PNG Up rows that row_encoder writes; Colors and Columns let a reader
  // undo the prediction row by row.
  if (image.compressed)
    appendf(head,
            "\n%d 0 obj\n<<\n/Type /XObject\n/Subtype /Image\n/Name /Im0\n/Filter /FlateDecode\n"
            "/DecodeParms <</Predictor 12 /Colors %d /BitsPerComponent 8 /Columns %d>>\n"
            "/BitsPerComponent 8\n/ColorSpace /%s\n/Width %d\n/Height %d\n/Length %zu>>\nstream\n",
            n, image.components, image.width, colour ? "DeviceRGB" : "DeviceGray", image.width,
            image.height, image.size);
  else
    appendf(head,
            "\n%d 0 obj\n<<\n/Type /XObject\n/Subtype /Image\n/Name /Im0\n/Filter []\n"
            "/BitsPerComponent 8\n/ColorSpace /%s\n/Width %d\n/Height %d\n/Length %zu>>\nstream\n",
            n, colour ? "DeviceRGB" : "DeviceGray", image.width, image.height, image.size);
  return head;
}

// Writes a page's page, content, length and resources objects.
void write_page_objects(image2pdf_doc &doc, const image2pdf_page &page)
{
  // The page uses the four object numbers after its image: n+1 page, n+2 content, n+3 content
  // length, n+4 resources.
  const int n = page.image_object;
  // Size in points at the image's resolution; wider than tall makes a landscape page.
  const double iw = page.width * 72.0 / effective_dpi(page.xdpi);
  const double ih = page.height * 72.0 / effective_dpi(page.ydpi);
  // For example, 2480 by 3508 pixels at 300 dpi is 595.2 by 842 points, which is upright. A wider
  // image swaps the box to landscape.
  const bool upright = ih >= iw;
  const double box_w = upright ? doc.page_width : doc.page_height;
  const double box_h = upright ? doc.page_height : doc.page_width;
  const double aspect = iw / ih;
  double draw_w;
  double draw_h;
  // Fits while keeping the aspect ratio. With a 612 by 792 box and aspect 0.707, 0.773 > 0.707, so
  // the height limits: draw_h 792, draw_w about 560, x = 26.
  if (box_w / box_h > aspect)
  {
    draw_h = box_h;
    draw_w = box_h * aspect;
  }
  else
  {
    draw_w = box_w;
    draw_h = box_w / aspect;
  }
  const double x = (box_w - draw_w) * 0.5;
  const double y = (box_h - draw_h) * 0.5;

  std::string content;
  // The first cm moves to the centring offset; the second scales the unit square that the image
  // fills to draw_w by draw_h.
  appendf(content, "q\n1 0 0 1 %.2f %.2f cm\n%.2f 0 0 %.2f 0 0 cm\n/Im%d Do\nQ\n", x, y, draw_w,
          draw_h, page.image_index);
  std::string text;
  // All four objects go out in one put at the end, so their offsets are computed ahead from the
  // text length so far. xref must already hold entry n+4.
  doc.objects.xref[static_cast<std::size_t>(n) + 1] = doc.objects.offset;
  appendf(text,
          "%d 0 obj\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 %.2f %.2f]/Contents %d 0 R/Resources "
          "%d 0 R>>\nendobj\n",
          n + 1, box_w, box_h, n + 2, n + 4);
  doc.objects.xref[static_cast<std::size_t>(n) + 2] = doc.objects.offset + text.size();
  appendf(text, "%d 0 obj\n<</Length %d 0 R>>stream\n%sendstream\nendobj\n", n + 2, n + 3,
          content.c_str());
  doc.objects.xref[static_cast<std::size_t>(n) + 3] = doc.objects.offset + text.size();
  // The length object holds the content's byte count, which is exactly what the stream above
  // carries.
  appendf(text, "%d 0 obj\n%ld\nendobj\n", n + 3, static_cast<long>(content.size()));
  doc.objects.xref[static_cast<std::size_t>(n) + 4] = doc.objects.offset + text.size();
  // ImageC for colour and ImageB for grey; the resource name /Im<index> matches the Do in the
  // content.
  appendf(text, "%d 0 obj\n<</ProcSet[/PDF/%s]/XObject<</Im%d %d 0 R>>>>\nendobj\n", n + 4,
          page.colour ? "ImageC" : "ImageB", page.image_index, n);
  put(doc, text);
}

// A new file with a unique name beside target (".<name>.<random>.tmp"), created
// exclusively with the usual permissions; none when that fails.
FILE *create_temporary(const std::string &target, std::string &temp)
{
  // dir keeps its trailing slash so it joins directly. A bare name puts the temporary in the
  // current directory.
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    char suffix[32];
    // Two random 32-bit values give 16 hex digits; out.pdf becomes .out.pdf.<16 digits>.tmp in the
    // same directory.
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
    temp = dir + "." + base + suffix;
    // A received document: readable by this account only.
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
      FILE *f = fdopen(fd, "wb");
      // If fdopen fails, the empty file is removed, and the null f is returned.
      if (!f)
      {
        close(fd);
        unlink(temp.c_str());
      }
      return f;
    }
    // Only a name collision retries; any other error ends the search at once.
    if (errno != EEXIST)
      return nullptr;
  }
  // Gives up after 100 collisions.
  return nullptr;
}

// A fixed list of bitmaps as a source.
struct bitmap_list
{
  const char *const *bitmaps;
  int count;
};

// The source protocol: 1 with path filled, 0 past the end of the list, and -1 for a null entry,
// which fails the document.
int list_next(void *user, int i, std::string &path)
{
  const auto *list = static_cast<const bitmap_list *>(user);
  if (i >= list->count)
    return 0;
  if (!list->bitmaps[i])
    return -1;
  path = list->bitmaps[i];
  return 1;
}

// The encoders' shared state: which bitmap is claimed next, which one is appended next,
// where the list ended and whether anything failed. Guarded by lock.
struct encode_pipeline
{
  encode_pipeline(const image2pdf_source &from, const std::atomic_int *stop, bool flate,
                  image2pdf_doc &to)
      : source(from), cancel(stop), compress(flate), doc(to)
  {}

  const image2pdf_source &source;
  const std::atomic_int *cancel;
  bool compress;
  image2pdf_doc &doc;
  std::mutex lock;
  std::condition_variable changed;
  int next_claim = 0;
  // The index whose turn it is to be appended. Each encoder waits until this equals its own claim.
  int next_append = 0;
  int end = INT32_MAX; // the list's length, once known
  bool failed = false;

  // Wakes every waiting encoder so that none blocks on a turn that will never come.
  void fail()
  {
    std::lock_guard<std::mutex> hold(lock);
    failed = true;
    changed.notify_all();
  }
};

// One encoder: claims the next bitmap, encodes it, waits for its turn and appends it.
// Images are appended strictly in list order whatever the encoders' speeds.
void encode_loop(encode_pipeline &p) noexcept
{
  // One image per encoder, reused across its bitmaps, so its buffers and compressor persist
  // between them.
  image2pdf_image image{};
  for (;;)
  {
    int i;
    {
      std::lock_guard<std::mutex> hold(p.lock);
      // Claims are taken in order under the lock, so each index goes to exactly one encoder.
      if (p.failed || p.next_claim >= p.end)
        return;
      i = p.next_claim++;
    }
    std::string path;
    int available = -1;
    try
    {
      // Called outside the lock, from several threads at once, each with a distinct index.
      available = p.source.next(p.source.user, i, path);
    }
    catch (const std::bad_alloc &)
    {
      available = -1;
    }
    if (available == 0)
    {
      std::lock_guard<std::mutex> hold(p.lock);
      // min keeps the smallest end if more than one encoder runs past the list; later claims then
      // stop at the check above.
      p.end = std::min(p.end, i);
      p.changed.notify_all();
      return;
    }
    if (available < 0)
    {
      p.fail();
      return;
    }
    // Checked once per bitmap, before encoding. A cancel during the last encode is caught in
    // jpeg2pdf_stream.
    if (p.cancel && p.cancel->load() != 0)
    {
      std::fprintf(stderr, "Error, We need cancel (%d / %d)....\n", i,
                   p.end == INT32_MAX ? i + 1 : p.end);
      p.fail();
      return;
    }
    const char *error = "";
    int encoded = 0;
    try
    {
      encoded = image2pdf_encode_file(path.c_str(), p.compress, image, &error);
    }
    catch (const std::bad_alloc &)
    {
      error = "memory";
    }
    if (!encoded)
    {
      if (std::strcmp(error, "dimension") == 0)
        std::fprintf(stderr, "Can't obtain image dimension from '%s'. Aborted.\n", path.c_str());
      else if (std::strcmp(error, "depth") == 0)
        std::printf("Error, bitspp:%d \n", image.components * 8);
      else if (std::strcmp(error, "memory") == 0)
        std::fprintf(stderr, "Memory allocation error.\n");
      std::fprintf(stderr, "Insert JPEG %d / %d error.\n", i, p.end == INT32_MAX ? i + 1 : p.end);
      p.fail();
      return;
    }
    // consumed is told as soon as the bitmap is encoded, before the image is appended.
    if (p.source.consumed)
      p.source.consumed(p.source.user, i);
    {
      std::unique_lock<std::mutex> hold(p.lock);
      // Append order equals claim order. If B finishes image 3 before A finishes image 2, B waits
      // here until next_append becomes 3.
      p.changed.wait(hold, [&] { return p.failed || p.next_append == i; });
      if (p.failed)
        return;
    }
    // Only the encoder whose turn it is touches the document.
    std::printf("Adding %s (%dx%d, %.0fx%.0f dpi)\n", path.c_str(), image.width, image.height,
                static_cast<double>(effective_dpi(image.xdpi)),
                static_cast<double>(effective_dpi(image.ydpi)));
    int added = -1;
    try
    {
      // A return of 0 (page limit reached, image skipped) is not a failure, so the turn still
      // advances.
      added = image2pdf_add_image(p.doc, image);
    }
    catch (const std::bad_alloc &)
    {
      added = -1;
    }
    // Advancing under the lock and notifying everyone wakes whichever encoder holds the next
    // index.
    std::lock_guard<std::mutex> hold(p.lock);
    if (added < 0)
      p.failed = true;
    else
      ++p.next_append;
    p.changed.notify_all();
  }
}

// Runs the encoders: up to IMAGE2PDF_MAX_ENCODERS, one of them on the calling thread.
// Returns true when every image of a whole list was appended.
bool run_encoders(encode_pipeline &p)
{
  // hardware_concurrency may report 0, hence at least one.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int wanted = static_cast<int>(std::min<unsigned>(cores, IMAGE2PDF_MAX_ENCODERS));
  std::vector<std::thread> helpers;
  for (int i = 1; i < wanted; ++i)
  {
    try
    {
      helpers.emplace_back(encode_loop, std::ref(p));
    }
    catch (const std::exception &)
    {
      break; // fewer encoders: slower, same bytes
    }
  }
  // The calling thread is itself an encoder, so encoding proceeds even when no helper could start.
  encode_loop(p);
  for (std::thread &t : helpers)
    t.join();
  std::lock_guard<std::mutex> hold(p.lock);
  // Success needs the end found, since a source that never returns 0 leaves end at INT32_MAX, and
  // every index below it appended.
  return !p.failed && p.end != INT32_MAX && p.next_append == p.end;
}

} // namespace

int image2pdf_make_dates(image2pdf_dates &dates)
{
  std::time_t now = std::time(nullptr);
  struct tm tm
  {};
  char iso[64];
  std::size_t n = 0;
  // localtime_r fills the caller's tm rather than a shared static, so concurrent callers do not
  // interfere.
  if (localtime_r(&now, &tm))
    n = std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S%z", &tm);
  if (n == 0)
  {
    // UTC without touching the process's TZ, which other threads read.
    if (gmtime_r(&now, &tm))
      n = std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+0000", &tm);
    if (n == 0)
    {
      std::printf("strftime failed");
      return 0;
    }
  }
  std::string s(iso, n);
  // %z gives +hhmm at index 19 of a 24-character result. Inserting a colon makes it 25 characters,
  // so +0530 becomes +05:30.
  if (s.size() == 24 && (s[19] == '+' || s[19] == '-'))
    s = s.substr(0, 22) + ":" + s.substr(22);
  dates.iso = s;
  // YYYY-MM-DDTHH:MM:SS+hh:mm -> YYYYMMDDHHMMSS+hh'mm'
  dates.pdf.clear();
  // Keeps only the digits of the date and time, 14 of them.
  for (std::size_t i = 0; i < 19 && i < s.size(); ++i)
  {
    if (s[i] >= '0' && s[i] <= '9')
      dates.pdf += s[i];
  }
  // Only a 25-character string gets a zone in PDF form, so +05:30 becomes +05'30'. Otherwise the
  // PDF date has no zone.
  if (s.size() == 25)
    dates.pdf += s.substr(19, 3) + "'" + s.substr(23, 2) + "'";
  return 1;
}

std::string image2pdf_default_author()
{
  // SUDO_USER comes first so that a program run through sudo names the invoking account; the first
  // variable that is set wins.
  for (const char *name : {"SUDO_USER", "USER", "USERNAME", "LOGNAME"})
  {
    if (const char *v = std::getenv(name))
      return v;
  }
  return "anonymous";
}

int image2pdf_begin(image2pdf_doc &doc, double width_inches, double height_inches, double margin,
                    FILE *out)
{
  // Resets everything, so a reused doc starts empty.
  doc = image2pdf_doc{};
  doc.out = out;
  // Without a file there is no sink: the document is only laid out and its size counted.
  if (out)
    doc.objects.sink = [out](const unsigned char *data, std::size_t size) {
      return std::fwrite(data, 1, size, out) == size;
    };
  // A zero or negative dimension selects auto size; the page size is then settled in
  // image2pdf_end.
  doc.auto_size = !(width_inches > 0 && height_inches > 0);
  doc.margin = margin;
  if (!doc.auto_size)
  {
    doc.page_width = to_points(width_inches);
    doc.page_height = to_points(height_inches);
    // The margin is in inches; 0.25 on a 612-point page leaves 576 points.
    doc.printable_width = doc.page_width - 2.0 * margin * 72.0;
    doc.printable_height = doc.page_height - 2.0 * margin * 72.0;
  }
  // Objects 0 (free head) and 1 (page tree) are reserved, so images start at 2.
  doc.next_object = 2;
  std::string header;
  // %% yields one percent sign. The second line is a comment holding two bytes above 127, which
  // marks the file as binary.
  appendf(header, "%%PDF-1.4\n%%%cImage2PDF by Quorvane%c\n", 0xFF, 0xFF);
  put(doc, header);
  doc.objects.xref.assign(2, 0); // entry 0 (free) and the page tree's, filled at the end
  return doc.objects.failed ? 0 : 1;
}

int image2pdf_encode(const bmp_image &image, int xdpi, int ydpi, bool compress,
                     image2pdf_image &out)
{
  try
  {
    row_encoder encoder(out, compress);
    bmp_info info = image.info;
    // The caller's resolution replaces what the headers said.
    info.xdpi = xdpi;
    info.ydpi = ydpi;
    // begin's result is ignored; it returns true unless it throws, and the catch below handles
    // that.
    encoder.begin(info, image.components);
    for (int y = 0; y < info.height; ++y)
      encoder.row(static_cast<std::uint32_t>(y),
                  image.pixels.data() + static_cast<std::size_t>(y) * encoder.line);
    return encoder.finish() ? 1 : 0;
  }
  catch (const std::bad_alloc &)
  {
    return 0;
  }
}

int image2pdf_encode_file(const char *path, bool compress, image2pdf_image &out, const char **error)
{
  // A null error pointer is redirected so the error strings can still be written and compared.
  const char *dummy;
  if (!error)
    error = &dummy;
  row_encoder encoder(out, compress);
  const bmp_row_sink sink{&encoder, sink_begin, sink_row};
  if (!bmp_read_file_rows(path, sink, error))
  {
    // The encoder refuses only when an allocation in begin fails, so a sink error is reported as
    // memory.
    if (std::strcmp(*error, "sink") == 0)
      *error = "memory";
    return 0;
  }
  if (!encoder.finish())
  {
    *error = "memory";
    return 0;
  }
  return 1;
}

int image2pdf_add_image(image2pdf_doc &doc, const image2pdf_image &image)
{
  // Reaching the limit skips the image and returns 0, which callers do not treat as a failure.
  if (doc.page_count >= IMAGE2PDF_MAX_PAGES)
  {
    std::printf("Add JPEG into PDF Skipped. Reason: Reached Max Page Number (%d) in single PDF.\n",
                IMAGE2PDF_MAX_PAGES);
    return 0;
  }
  const int n = doc.next_object;
  // Makes room for the image object n and its four page objects, n+1 to n+4, which
  // write_page_objects fills in later.
  doc.objects.xref.resize(static_cast<std::size_t>(n) + 5);
  // The +1 is because image_head begins with a newline before "n 0 obj".
  doc.objects.xref[static_cast<std::size_t>(n)] = doc.objects.offset + 1;
  put(doc, image_head(n, image));
  put(doc, image.data.data(), image.size);
  put(doc, "\nendstream\nendobj\n", 18);
  // Nothing about this page is recorded after a refused write.
  if (doc.objects.failed)
    return -1;

  image2pdf_page page{};
  page.image_object = n;
  page.image_index = doc.image_counter;
  page.width = image.width;
  page.height = image.height;
  page.xdpi = image.xdpi;
  page.ydpi = image.ydpi;
  page.colour = image.components == 3;
  doc.pages.push_back(page);
  const double w = image.width / static_cast<double>(effective_dpi(image.xdpi));
  const double h = image.height / static_cast<double>(effective_dpi(image.ydpi));
  // widest takes the largest short side and tallest the largest long side, in inches. An 8.5x11
  // and a landscape 17x11 give 11 by 17, a portrait page that fits both.
  doc.widest = std::max(doc.widest, std::min(w, h));
  doc.tallest = std::max(doc.tallest, std::max(w, h));
  doc.next_object = n + 5;
  ++doc.image_counter;
  ++doc.page_count;
  return 1;
}

int image2pdf_add_bitmap(image2pdf_doc &doc, bmp_image &&image, int xdpi, int ydpi)
{
  image2pdf_image encoded{};
  if (!image2pdf_encode(image, xdpi, ydpi, true, encoded))
    return -1;
  // clear drops the pixels' elements but keeps the vector's capacity.
  image.pixels.clear();
  return image2pdf_add_image(doc, encoded);
}

long long image2pdf_end(image2pdf_doc &doc, const image2pdf_texts &texts,
                        const image2pdf_dates &dates)
{
  if (doc.auto_size)
  {
    // For example, 8.27 by 11.69 inches gives 595 by 841 points after truncation.
    doc.page_width = to_points(doc.widest);
    doc.page_height = to_points(doc.tallest);
    doc.printable_width = doc.page_width - 2.0 * doc.margin * 72.0;
    doc.printable_height = doc.page_height - 2.0 * doc.margin * 72.0;
  }
  // Three objects follow the pages: metadata m, info m+1, catalog m+2.
  const int m = doc.next_object;
  doc.objects.xref.resize(static_cast<std::size_t>(m) + 3);
  // Page objects are written only now, because their box depends on the final page size.
  for (const image2pdf_page &page : doc.pages)
    write_page_objects(doc, page);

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

  std::string t;
  // As in write_page_objects, each offset is taken from t's length before its object is appended,
  // and t goes out in one put.
  doc.objects.xref[static_cast<std::size_t>(m)] = doc.objects.offset + t.size();
  appendf(t, "%d 0 obj\n<</Type/Metadata /Subtype/XML /Length %zu>>\nstream\n%sendstream\nendobj\n",
          m, packet.size(), packet.c_str());
  doc.objects.xref[static_cast<std::size_t>(m) + 1] = doc.objects.offset + t.size();
  // Texts are escaped as PDF literals; both dates use the PDF form from image2pdf_make_dates.
  appendf(t,
          "%d 0 obj\n<<\n/Title (%s)\n/Author (%s)\n/Keywords (%s)\n/Subject (%s)\n/Producer (%s)\n"
          "/Creator (%s)\n/CreationDate (D:%s)\n/ModDate (D:%s)\n>>\nendobj\n",
          m + 1, pdf_string(texts.title).c_str(), pdf_string(texts.author).c_str(),
          pdf_string(texts.keywords).c_str(), pdf_string(texts.subject).c_str(),
          pdf_string(texts.producer).c_str(), pdf_string(texts.creator).c_str(), dates.pdf.c_str(),
          dates.pdf.c_str());
  doc.objects.xref[static_cast<std::size_t>(m) + 2] = doc.objects.offset + t.size();
  appendf(t, "%d 0 obj\n<</Type/Catalog /Pages 1 0 R /Metadata %d 0 R>>\nendobj\n", m + 2, m);

  std::string kids;
  for (std::size_t i = 0; i < doc.pages.size(); ++i)
  {
    // reverse changes only the Kids order; object numbers and the file order of pages stay as
    // appended.
    const image2pdf_page &p = doc.pages[doc.reverse ? doc.pages.size() - 1 - i : i];
    appendf(kids, "%d 0 R ", p.image_object + 1);
  }
  // Drops the trailing space.
  if (!kids.empty())
    kids.pop_back();
  // The page tree is object 1, reserved in image2pdf_begin and written last.
  doc.objects.xref[1] = doc.objects.offset + t.size();
  appendf(t, "1 0 obj\n<</Type/Pages /Kids [%s] /Count %d>>\nendobj\n", kids.c_str(),
          doc.page_count);
  put(doc, t);

  const std::uint64_t xref_offset = doc.objects.offset;
  // A start beyond ten digits cannot appear in the table, so the document ends with -1 before it.
  if (xref_offset > PDF_XREF_MAX_OFFSET)
    return -1;
  // Size m + 3 covers objects 0 through m + 2.
  pdf_put_xref(doc.objects, m + 3);
  std::string x;
  appendf(x, "trailer\n<</Root %d 0 R /Info %d 0 R /Size %d>>\n", m + 2, m + 1, m + 3);
  appendf(x, "startxref\n%llu\n%%%%EOF\n", static_cast<unsigned long long>(xref_offset));
  put(doc, x);
  // The total is the document's length in bytes, counted whether or not a sink wrote them.
  return doc.objects.failed ? -1 : static_cast<long long>(doc.objects.offset);
}

int jpeg2pdf_stream(int argc, const char *const argv[], const image2pdf_source &source,
                    const std::atomic_int *cancel)
{
  writer_options o;
  // Returns 1 on every failure and 0 on success.
  if (argc < 1 || !argv || !parse_options(argc, argv, o) || !source.next)
    return 1;
  image2pdf_dates dates;
  if (!image2pdf_make_dates(dates))
    return 1;
  // Hundredths to inches: -w 850 gives 8.5.
  const double width_in = o.auto_size ? 0 : o.width / 100.0;
  const double height_in = o.auto_size ? 0 : o.length / 100.0;

  std::printf("Output the PDF Data Buffer to file ...\n");
  std::string temp;
  // The document goes to a temporary beside the target, which is replaced only after everything
  // was written and closed.
  FILE *out = create_temporary(o.output, temp);
  if (!out)
  {
    std::fprintf(stderr, "Can't open file '%s'. Aborted.\n", o.output);
    return 1;
  }
  bool ok = false;
  try
  {
    image2pdf_doc doc;
    ok = image2pdf_begin(doc, width_in, height_in, 0.0, out) != 0;
    doc.reverse = o.reverse;
    encode_pipeline pipeline(source, cancel, o.compress, doc);
    ok = ok && run_encoders(pipeline);
    if (ok)
    {
      // For example, 8.5 by 11 inches prints as 21.59 by 27.94 cm.
      const double w = doc.auto_size ? doc.widest : width_in;
      const double h = doc.auto_size ? doc.tallest : height_in;
      std::printf("Paper size: %.2f x %.2f inches (%.2f x %.2f cm)\n", w, h, w * 2.54, h * 2.54);
      image2pdf_texts texts;
      texts.title = o.title;
      texts.author = o.have_author ? o.author : image2pdf_default_author();
      texts.keywords = o.keywords;
      texts.subject = IMAGE2PDF_SUBJECT;
      texts.creator = IMAGE2PDF_CREATOR;
      texts.producer = IMAGE2PDF_PRODUCER;
      const long long total = image2pdf_end(doc, texts, dates);
      ok = total >= 0;
      if (ok)
        std::printf("Writing file '%s' (%lld bytes) ...\n", o.output, total);
    }
  }
  catch (const std::bad_alloc &)
  {
    std::fprintf(stderr, "Memory allocation error.\n");
    ok = false;
  }
  // The file is flushed and closed even after a failure, and either of these failing also fails
  // the document.
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  // A cancel raised while the last page was encoded still stops the document.
  ok = ok && !(cancel && cancel->load() != 0);
  if (ok && std::rename(temp.c_str(), o.output) != 0)
    ok = false;
  if (!ok)
  {
    std::fprintf(stderr, "Can't write file '%s'. Aborted.\n", o.output);
    // The temporary is removed on any failure.
    unlink(temp.c_str());
    return 1;
  }
  std::printf("Done.\n");
  return 0;
}

int jpeg2pdf_main(int argc, const char *const argv[], const char *const bitmaps[], int count,
                  const std::atomic_int *cancel)
{
  // A negative count, or a missing list with a positive count, is rejected. Count 0 ends at once
  // and gives a document without pages.
  if (count < 0 || (count > 0 && !bitmaps))
    return 1;
  bitmap_list list{bitmaps, count};
  const image2pdf_source source{&list, list_next, nullptr};
  return jpeg2pdf_stream(argc, argv, source, cancel);
}

std::vector<std::string> jpeg2pdf_options(const char *pdf_path, double page_width,
                                          double page_length, const char *title,
                                          const char *keywords, const char *author, int reverse)
{
  // Builds the list that parse_options reads. The first entry is a program name, which it skips.
  std::vector<std::string> args{"Jpeg2PDF", "-o", pdf_path ? pdf_path : ""};
  if (page_width > 0 && page_length > 0)
  {
    char w[64];
    char l[64];
    // %0.0f rounds to whole hundredths; 850.4 becomes "850".
    std::snprintf(w, sizeof w, "%0.0f", page_width);
    std::snprintf(l, sizeof l, "%0.0f", page_length);
    args.insert(args.end(), {"-w", w, "-l", l});
  }
  else
  {
    args.insert(args.end(), {"-p", "auto"});
  }
  if (title && *title)
    args.insert(args.end(), {"-t", title});
  if (author && *author)
    args.insert(args.end(), {"-a", author});
  if (keywords && *keywords)
    args.insert(args.end(), {"-k", keywords});
  if (reverse)
    args.insert(args.end(), {"-r", "1"});
  return args;
}

int Jpeg2PDFURF(const char *pdf_path, const char *const bitmaps[], int count, double page_width,
                double page_length, const std::atomic_int *cancel, const char *title,
                const char *keywords, const char *author)
{
  if (!pdf_path)
    return 1;
  try
  {
    // Pages are never reversed here; sizes are in hundredths of an inch, with zero or less meaning
    // auto.
    const std::vector<std::string> args =
        jpeg2pdf_options(pdf_path, page_width, page_length, title, keywords, author, 0);
    std::vector<const char *> argv;
    // argv points into args, which stays alive through the call.
    for (const std::string &a : args)
      argv.push_back(a.c_str());
    return jpeg2pdf_main(static_cast<int>(argv.size()), argv.data(), bitmaps, count, cancel);
  }
  catch (const std::bad_alloc &)
  {
    return 1;
  }
}
