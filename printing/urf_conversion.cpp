// URF to PDF conversion: intermediate names, decoding, page order, writing, clean-up.
#include "printing/urf_conversion.h"

#include "printing/pdf_writer.h"
#include "printing/urf_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A percent sign in a folder name must not be read as a conversion of the page pattern.
std::string escape_percent(const std::string &text)
{
  // Each '%' is doubled, so "a%b/" becomes "a%%b/", which the page-name expansion turns back into
  // "a%b/" instead of reading "%b" as a conversion.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%')
      out += '%';
  }
  return out;
}

} // namespace

// The last '/' wins, and '\\' is searched only when there is no '/': "/jobs/7/in.urf" gives
// "/jobs/7/", "in.urf" gives "./". The check leaves room for the terminating zero, so a 1024-byte
// buffer takes at most 1023 characters.
int urftobmp_get_directory(const char *path, char *buffer, std::size_t size)
{
  if (!path || !buffer || size == 0)
    return 0;
  const char *end = std::strrchr(path, '/');
  if (!end)
    end = std::strrchr(path, '\\');
  std::string dir = end ? std::string(path, static_cast<std::size_t>(end - path) + 1) : std::string("./");
  if (dir.size() >= size)
    return 0;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 1;
}

int urf_to_pdf(const char *urf_path, const char *pdf_path, double page_width, double page_length,
               const std::atomic_int *cancel, const char *title, const char *keywords,
               const char *author, int reverse)
{
  if (!urf_path || !pdf_path)
    return 1;
  char dir[URF_DIRECTORY_MAX];
  if (!urftobmp_get_directory(urf_path, dir, sizeof dir)) {
    std::fprintf(stderr, "Directory buffer too small.\n");
    return 1;
  }
  std::printf("urftobmp_get_directory:%s\n", dir);

  // The reserved name keeps this conversion's bitmap names for itself.
  std::string reserved = std::string(dir) + ".Temp_Page_XXXXXX";
  // mkstemp creates an empty file under the reserved name, so no other conversion in the same
  // folder can draw the same name while this one runs; only the name is needed, so the descriptor
  // is closed at once.
  int fd = mkstemp(reserved.data());
  if (fd < 0) {
    std::printf("urftobmp: can't create a temporary name in %s\n", dir);
    return 1;
  }
  close(fd);
  // The folder is escaped for the pattern and "_%04d.bmp" is appended to the reserved name, so
  // page 3 becomes "<folder>.Temp_Page_<six characters>_0003.bmp".
  const std::string base = reserved.substr(std::strlen(dir));
  const std::string pattern = escape_percent(dir) + base + "_%04d.bmp";

  const char *args[] = {"urftobmp", urf_path, pattern.c_str()};
  int n = urftobmp_main(3, args, cancel);
  std::printf("urftobmp_main:%d\n", n);
  if (n <= 0) {
    std::printf("urftobmp_main, error\n");
    unlink(reserved.c_str());
    return 1;
  }

  std::vector<std::string> names(static_cast<std::size_t>(n));
  std::vector<char> name(4096);
  for (int i = 1; i <= n; ++i) {
    urftobmp_page_name(pattern.c_str(), i, name.data(), name.size());
    // With reverse and n = 3, page 1 lands in slot 2 and page 3 in slot 0; without it, page i
    // lands in slot i - 1.
    names[static_cast<std::size_t>(reverse ? n - i : i - 1)] = name.data();
  }
  // These pointers point into the strings of names, which is not changed again, so they stay valid
  // through the writer call.
  std::vector<const char *> list;
  for (const std::string &s : names)
    list.push_back(s.c_str());

  int result = Jpeg2PDFURF(pdf_path, list.data(), n, page_width, page_length, cancel, title, keywords,
                           author);
  std::printf("Jpeg2PDFURF:%d\n", result);
  // The reserved name goes whatever the writer returned. Only a result of 1 counts as failure, and
  // then the URF file and the bitmaps stay on disk.
  unlink(reserved.c_str());
  if (result == 1) {
    std::printf("Jpeg2PDFURF, error\n");
    return 1;
  }
  unlink(urf_path);
  for (const std::string &s : names)
    unlink(s.c_str());
  return 0;
}
