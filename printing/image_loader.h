// Loading a picture file for printing: JPEG, PNG, BMP, GIF, TIFF and the other formats of
// MuPDF's image decoders, and HEIC/HEIF photos through libheif.
//
// Owns: nothing between calls; every call has its own decoder context. Any thread.
#ifndef VELMORA_PRINTING_IMAGE_LOADER_H
#define VELMORA_PRINTING_IMAGE_LOADER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class MupdfJob;

// Largest picture accepted, in pixels, checked against the size a file declares before
// anything is decoded (a decoded picture takes 3 bytes per pixel or more, and a few hundred
// bytes of a compressed file can claim billions). Twice the largest phone and tablet camera
// (48 MP).
constexpr std::uint64_t IMAGE_MAX_PIXELS = 100ull * 1000 * 1000;

// A picture as 24-bit top-down red, green, blue rows with no padding. Transparent parts are
// laid over white, as on paper.
struct ImageBitmap
{
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  std::size_t stride() const { return static_cast<std::size_t>(width) * 3; }
};

// Loads the file; nullopt when it cannot be read or decoded, or is larger than the limit
// (*error, when given, says which). With a job, MuPDF decodes within the job's memory limit.
std::optional<ImageBitmap> loadImageFile(const std::string &path, MupdfJob *job = nullptr,
                                         std::string *error = nullptr);
// Whether the file is a HEIC/HEIF picture (read through libheif, not MuPDF).
bool isHeifFile(const std::string &path);
// The failure text for a picture that declares width x height pixels, or "" within the limit.
std::string imageSizeProblem(std::uint64_t width, std::uint64_t height);

// The picture turned a quarter turn clockwise (width and height swap).
ImageBitmap rotateClockwise(const ImageBitmap &image);

#endif
