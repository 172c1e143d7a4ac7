/*
 * Reads and writes whole files for NDEF messages and turns their bytes into a Message and back,
 * reporting failures as exceptions that carry the path.
 */
#include "ndef_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ndef {

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(const std::string &path, const std::string &what) {
  throw std::runtime_error(path + ": " + what);
}

}  // namespace

Bytes read_file(const std::string &path) {
  File f(std::fopen(path.c_str(), "rbe"));
  if (!f) fail(path, std::strerror(errno));
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n > 0) {
      // Checked before appending, so out never grows beyond the limit; a file of exactly
      // max_file_size bytes is accepted.
      if (out.size() + n > max_file_size)
        fail(path, "larger than " + std::to_string(max_file_size) + " bytes, not an NDEF message for a tag");
      out.insert(out.end(), buf, buf + n);
    }
    // A short read means end of file or an error, and only ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) fail(path, std::strerror(errno));
      break;
    }
  }
  return out;
}

void write_file(const std::string &path, ByteView bytes) {
  File f(std::fopen(path.c_str(), "wbe"));
  if (!f) fail(path, std::strerror(errno));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    fail(path, std::strerror(errno));
  // fclose flushes buffered bytes, so a full disk may show up only here. Releasing first keeps the
  // deleter from closing the file twice.
  std::FILE *raw = f.release();
  if (std::fclose(raw) != 0) fail(path, std::strerror(errno));
}

Message load_message(const std::string &path) {
  const Bytes bytes = read_file(path);
  try {
    return parse_message(bytes);
  } catch (const Error &e) {
    throw Error(path, e);
  }
}

// The message is encoded before write_file opens the path, so an encoding error leaves an existing
// file untouched.
void save_message(const std::string &path, const Message &message) { write_file(path, encode_message(message)); }

}  // namespace ndef
