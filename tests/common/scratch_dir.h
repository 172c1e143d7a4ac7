// A temporary folder of one test, removed with everything in it when the
// test ends, so that a run of the suite leaves nothing behind in /tmp.  It
// is made under GoogleTest's temporary folder (TEST_TMPDIR or TMPDIR, else
// /tmp), named after the tag, with a unique suffix: tests that run in
// parallel get folders of their own.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string &tag) {
    std::string pattern = testing::TempDir() + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ignored;  // a test that removed files itself leaves less to remove
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  // The path of a file in the folder.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace
