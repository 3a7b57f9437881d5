// Whole files read and written in one call, bytes as they are. No GoogleTest here: service
// test helpers without it use these too.
#ifndef VELMORA_TESTS_SUPPORT_FILES_H
#define VELMORA_TESTS_SUPPORT_FILES_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {

// The file's bytes ("" when it can't be read).
inline std::string readFile(const std::filesystem::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with bytes, making its folder first.
inline void writeFile(const std::filesystem::path &p, const std::string &bytes)
{
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

} // namespace velmora::test

#endif
