// The folder a decoder test writes its pages into: the output pattern page_%04d.bmp inside a
// fresh temporary folder, removed with what is in it after each test.
#ifndef VELMORA_TESTS_CONVERSION_DECODER_PAGES_H
#define VELMORA_TESTS_CONVERSION_DECODER_PAGES_H

#include "tests/support/documents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testsupport {

class DecoderPagesTest : public ::testing::Test
{
protected:
  // tag names the temporary folder.
  explicit DecoderPagesTest(const char *tag) : tag_(tag) {}

  void SetUp() override
  {
    dir_ = makeTempDir(tag_);
    ASSERT_FALSE(dir_.empty());
    pattern_ = (dir_ / "page_%04d.bmp").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The bitmap of page n (from 1).
  fs::path page(int n) const
  {
    char name[32];
    std::snprintf(name, sizeof name, "page_%04d.bmp", n);
    return dir_ / name;
  }

  fs::path dir_;
  std::string pattern_;

private:
  std::string tag_;
};

} // namespace testsupport

#endif
