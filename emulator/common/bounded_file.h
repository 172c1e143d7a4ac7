// Reading one of the emulator's input files (dump, scenario, recording)
// whole, only when it is a regular file of a bounded size: /dev/zero or a
// FIFO named by mistake must give a message, not grow or block forever.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sim {

// The text of `path` when it is a regular file of at most `max_bytes`;
// otherwise false and `why` is what it is instead ("a directory", "not a
// regular file", "larger than N bytes") or the system's reason.
inline bool read_bounded_file(const std::string &path, std::size_t max_bytes, std::string &text, std::string &why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) why = "a directory", ok = false;
  else if (!S_ISREG(st.st_mode)) why = "not a regular file", ok = false;
  else if (static_cast<std::size_t>(st.st_size) > max_bytes)
    why = "larger than " + std::to_string(max_bytes) + " bytes", ok = false;
  text.clear();
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      why = "larger than " + std::to_string(max_bytes) + " bytes";  // it grew while read
      ok = false;
    } else {
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace sim
