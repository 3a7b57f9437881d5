// A temporary program directory (VELMORA_HOME) and user home for one test, removed afterwards.
#ifndef VELMORA_TESTS_SUPPORT_TEMP_HOME_H
#define VELMORA_TESTS_SUPPORT_TEMP_HOME_H

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace velmora::test {

// Lines joined with CR LF after each.
inline std::string crlf(std::initializer_list<const char *> lines)
{
  // Every line, the last one too, ends in CR LF; an empty list gives an empty string.
  std::string s;
  for (const char *l : lines)
    s += std::string(l) + "\r\n";
  return s;
}

class TempHomeTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder name carries the process id, suite and test name, so tests and test processes
    // running at once never share a folder.
    dir_ = std::filesystem::temp_directory_path() / ("velmora-" + std::to_string(getpid()) + "-" +
                                                     info->test_suite_name() + "-" + info->name());
    // A folder left behind under the same name is emptied first, so each test starts from nothing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "program");
    std::filesystem::create_directories(dir_ / "home");
    // These variables change the environment of the whole process, so programs the test starts see
    // the temporary folders too.
    setenv("VELMORA_HOME", (dir_ / "program").c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    // Removed so values from the environment the tests were started in do not reach the test.
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Only a path: SetUp does not create this folder.
  std::filesystem::path configDir() const { return dir_ / "program" / "Configuration"; }
  std::string home() const { return (dir_ / "home").string(); }

  std::filesystem::path dir_;
};

} // namespace velmora::test

#endif
