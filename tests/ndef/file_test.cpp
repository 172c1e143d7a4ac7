// Raw .ndef files in and out, in a per-test temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bytes.h"
#include "ndef_file.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the file names of one test cannot meet those
// of another.
class NdefFile : public testing::Test {
 protected:
  std::string path(const char *name) const { return scratch_.file(name); }
  ScratchDir scratch_{"ndef-file"};
};

TEST_F(NdefFile, MessageRoundTripsThroughAFile) {
  const ndef::Message m{ndef::make_uri("https://example.com"), ndef::make_text("hello", "en")};
  ndef::save_message(path("m.ndef"), m);
  // The file holds the encoded message alone, without a length or terminator around it.
  EXPECT_EQ(fs::file_size(path("m.ndef")), ndef::encode_message(m).size());
  EXPECT_EQ(ndef::encode_message(ndef::load_message(path("m.ndef"))), ndef::encode_message(m));
}

TEST_F(NdefFile, ErrorsNameTheFile) {
  try {
    ndef::read_file(path("missing.ndef"));
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), path("missing.ndef") + ": No such file or directory");
  }
  // The record header announces a 5-byte payload and the file ends behind the type, at byte 4. The
  // temporary stream is closed at the end of the statement, before the file is loaded.
  std::ofstream(path("bad.ndef"), std::ios::binary) << "\xd1\x01\x05\x55";
  try {
    ndef::load_message(path("bad.ndef"));
    FAIL();
  } catch (const ndef::Error &e) {
    // The path is added to the text only; field and offset still describe the bytes.
    EXPECT_EQ(std::string(e.what()), path("bad.ndef") + ": payload at byte 4: needs 5 bytes, 0 left");
    EXPECT_EQ(e.field(), "payload");
    EXPECT_EQ(e.offset(), 4u);
  }
  // One byte over the limit is enough.
  std::ofstream(path("big.ndef"), std::ios::binary) << std::string(ndef::max_file_size + 1, 'x');
  EXPECT_THROW(ndef::read_file(path("big.ndef")), std::runtime_error);
}

}  // namespace
