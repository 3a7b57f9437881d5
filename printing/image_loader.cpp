// Picture loading with MuPDF and libheif.
#include "printing/image_loader.h"

#include "printing/mupdf_job.h"

#include <libheif/heif.h>
#include <mupdf/fitz.h>

#include <cstdio>
#include <cstring>

// Only the first 64 bytes are read, and fewer than 12 can't hold the type box. Only a type libheif
// says it can decode counts, so any other file goes to MuPDF.
bool isHeifFile(const std::string &path)
{
  unsigned char head[64] = {};
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n >= 12 && heif_check_filetype(head, static_cast<int>(n)) == heif_filetype_yes_supported;
}

// Compares height with IMAGE_MAX_PIXELS / width instead of multiplying, so a huge declared size
// can't overflow: 20000 x 6000 fails because 6000 > 5000.
std::string imageSizeProblem(std::uint64_t width, std::uint64_t height)
{
  if (width == 0 || height == 0)
    return "the picture has no pixels";
  if (width > IMAGE_MAX_PIXELS || height > IMAGE_MAX_PIXELS / width)
    return "the picture declares " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than a print job may decode";
  return "";
}

namespace {

// Returns nullopt with error empty when libheif cannot read or decode the file, and with error set
// when the declared size is over the limit; the caller supplies a general message for the first
// case.
std::optional<ImageBitmap> load_heif(const std::string &path, std::string &error)
{
  heif_context *ctx = heif_context_alloc();
  if (!ctx)
    return std::nullopt;
  std::optional<ImageBitmap> out;
  heif_image_handle *handle = nullptr;
  heif_image *img = nullptr;
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok)
  {
    std::uint64_t w = static_cast<std::uint64_t>(heif_image_handle_get_width(handle));
    std::uint64_t h = static_cast<std::uint64_t>(heif_image_handle_get_height(handle));
    error = imageSizeProblem(w, h);
    if (error.empty() &&
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
                .code == heif_error_Ok)
    {
      int stride = 0;
      const std::uint8_t *plane =
          heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
      int iw = heif_image_get_width(img, heif_channel_interleaved);
      int ih = heif_image_get_height(img, heif_channel_interleaved);
      // The decoded plane's own size is checked again, since that size decides how much is copied.
      if (plane && iw > 0 && ih > 0 &&
          static_cast<std::uint64_t>(iw) * static_cast<std::uint64_t>(ih) <= IMAGE_MAX_PIXELS)
      {
        ImageBitmap b;
        b.width = iw;
        b.height = ih;
        b.pixels.resize(static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 3);
        unsigned char *dst = b.pixels.data();
        for (int y = 0; y < ih; ++y)
        {
          const std::uint8_t *src =
              plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
          for (int x = 0; x < iw; ++x, src += 4)
          {
            // Straight alpha laid over white.
            unsigned a = src[3];
            // A rounded straight-alpha blend over white: black at alpha 128 gives (0 + 255*127 +
            // 127)/255 = 127.
            for (int c = 0; c < 3; ++c)
              *dst++ = static_cast<unsigned char>((src[c] * a + 255 * (255 - a) + 127) / 255);
          }
        }
        out = std::move(b);
      }
    }
  }
  heif_image_release(img);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

std::optional<ImageBitmap> load_mupdf(const std::string &path, MupdfJob &job, std::string &error)
{
  fz_context *ctx = job.ctx();
  if (!ctx)
    return std::nullopt;
  std::optional<ImageBitmap> out;
  fz_image *image = nullptr;
  fz_pixmap *pix = nullptr;
  fz_pixmap *rgb = nullptr;
  // fz_var keeps these pointers reliable after a throw jumps to fz_always and fz_catch, which drop
  // whatever was made.
  fz_var(image);
  fz_var(pix);
  fz_var(rgb);
  fz_try(ctx)
  {
    image = fz_new_image_from_file(ctx, path.c_str());
    // The declared size is known before anything is decoded.
    error = imageSizeProblem(image->w > 0 ? static_cast<std::uint64_t>(image->w) : 0,
                             image->h > 0 ? static_cast<std::uint64_t>(image->h) : 0);
    // Throwing with error already set makes fz_catch keep this size text rather than the job's
    // reason.
    if (!error.empty())
      fz_throw(ctx, FZ_ERROR_GENERIC, "picture too large");
    pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    // Anything that is not device RGB with three colourants is converted, keeping its alpha
    // channel (the last argument), so the copy below can read components 0 to 2.
    if (fz_pixmap_colorspace(ctx, pix) != fz_device_rgb(ctx) || fz_pixmap_colorants(ctx, pix) != 3)
      rgb = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr,
                              fz_default_color_params, 1);
    fz_pixmap *p = rgb ? rgb : pix;
    int w = fz_pixmap_width(ctx, p), h = fz_pixmap_height(ctx, p), n = fz_pixmap_components(ctx, p);
    bool alpha = fz_pixmap_alpha(ctx, p) != 0;
    std::ptrdiff_t stride = fz_pixmap_stride(ctx, p);
    const unsigned char *samples = fz_pixmap_samples(ctx, p);
    ImageBitmap b;
    b.width = w;
    b.height = h;
    b.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    unsigned char *dst = b.pixels.data();
    for (int y = 0; y < h; ++y)
    {
      const unsigned char *src = samples + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < w; ++x, src += n)
      {
        if (alpha)
        {
          // MuPDF's samples are premultiplied: over white is colour + (255 - alpha).
          unsigned a = src[n - 1];
          for (int c = 0; c < 3; ++c)
          {
            // Premultiplied over white: black at alpha 128 gives 0 + 127 = 127, and the clamp
            // keeps the sum within a byte.
            unsigned v = src[c] + (255 - a);
            *dst++ = static_cast<unsigned char>(v > 255 ? 255 : v);
          }
        }
        else
        {
          *dst++ = src[0];
          *dst++ = src[1];
          *dst++ = src[2];
        }
      }
    }
    out = std::move(b);
  }
  fz_always(ctx)
  {
    fz_drop_pixmap(ctx, rgb);
    fz_drop_pixmap(ctx, pix);
    fz_drop_image(ctx, image);
  }
  fz_catch(ctx)
  {
    // Any failure leaves no picture; error keeps a size text already set, else it takes the job's
    // reason.
    out.reset();
    if (error.empty())
      error = job.reason("the picture cannot be read");
  }
  return out;
}

} // namespace

std::optional<ImageBitmap> loadImageFile(const std::string &path, MupdfJob *job, std::string *error)
{
  std::string why;
  std::optional<ImageBitmap> image;
  try
  {
    // The file's content, not its name, decides between libheif and MuPDF.
    if (isHeifFile(path))
    {
      image = load_heif(path, why);
      if (!image && why.empty())
        why = "the picture cannot be read";
    }
    else if (job)
    {
      image = load_mupdf(path, *job, why);
    }
    else
    {
      // Without a caller's job, a context of its own holds decoding to the print job memory limit.
      MupdfJob own(PRINT_JOB_MAX_MEMORY, nullptr);
      image = load_mupdf(path, own, why);
    }
  }
  catch (const std::bad_alloc &)
  {
    // A failed allocation of a pixel buffer ends here as a failure with a memory message instead
    // of leaving the call.
    image.reset();
    why = "the picture needs more memory than a print job may use";
  }
  if (error)
    *error = why;
  return image;
}

ImageBitmap rotateClockwise(const ImageBitmap &image)
{
  ImageBitmap out;
  out.width = image.height;
  out.height = image.width;
  out.pixels.resize(image.pixels.size());
  // The output is height x width. For a 2-wide, 3-tall picture, new pixel (0,0) takes old column 0
  // of row 2, so the bottom-left corner ends up at the top left.
  for (int y = 0; y < out.height; ++y)
  {
    unsigned char *dst = out.pixels.data() + static_cast<std::size_t>(y) * out.stride();
    for (int x = 0; x < out.width; ++x)
    {
      // New (x, y) takes old column y, row old height - 1 - x.
      const unsigned char *src = image.pixels.data() +
                                 static_cast<std::size_t>(image.height - 1 - x) * image.stride() +
                                 static_cast<std::size_t>(y) * 3;
      *dst++ = src[0];
      *dst++ = src[1];
      *dst++ = src[2];
    }
  }
  return out;
}
