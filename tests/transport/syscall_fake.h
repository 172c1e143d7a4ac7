// A fake device behind open/ioctl/read/write/close for the transport tests.
//
// The test binary is linked with --wrap for those calls.  Calls on the
// device path under test and on the fake handle are recorded and answered by
// the test's handlers; every other call (GoogleTest's own files, stdout)
// goes to the real system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

constexpr int FAKE_FD = 421;

enum class Op { Open, Ioctl, Read, Write, Close };

struct Call {
  Op op = Op::Open;
  int fd = -1;                      // the handle passed (Open: the handle returned)
  unsigned long request = 0;        // Ioctl
  std::string path;                 // Open
  int flags = 0;                    // Open
  std::size_t count = 0;            // Read, Write
  std::vector<std::uint8_t> bytes;  // Write: bytes written; Read: buffer on entry
};

struct Device {
  std::string path;    // the path that opens the fake device
  int open_errno = 0;  // nonzero: open of `path` fails with this errno
  // Ioctl on FAKE_FD; returns the result, sets errno itself when failing.
  std::function<int(unsigned long request, void *arg)> on_ioctl;
  std::function<ssize_t(void *buf, std::size_t count)> on_read;
  std::function<ssize_t(const void *buf, std::size_t count)> on_write;
  std::vector<Call> calls;
  bool fail_next_malloc = false;  // the next malloc made by the code under test returns null

  std::vector<Call> of(Op op) const;
};

// Resets the fake: no handlers, no calls, intercepting `path`.
Device &reset(const std::string &path);
Device &device();

}  // namespace fake
