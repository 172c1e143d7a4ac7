// The C library calls a program makes on the reader's device nodes, taken
// over by a preload library (LD_PRELOAD): the emulator's, which answers them
// with the emulated chip, and the recorder's, which passes them on and writes
// them down.  interpose.cpp defines the entry points once for both (open,
// open64, openat, openat64 and their _FORTIFY_SOURCE forms __open_2 ...,
// close, ioctl, read, __read_chk, write, and on 32-bit targets the ioctl of
// programs built with 64-bit time_t, __ioctl_time64).  A call on one of the
// device paths, or on a descriptor a handler claimed, goes to the Handler
// given to serve(); every other call, and every call while no handler is
// served, goes to the next definition (the C library's, or that of a preload
// library loaded after this one).
//
// Each preload library links its own copy (a static library, hidden): the
// two loaded together keep their own handler and descriptor table.  Built
// without _FILE_OFFSET_BITS/_TIME_BITS so that the C library headers declare
// the plain symbols; the 64-bit variants are defined explicitly.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "bus.h"

namespace sim::interpose {

// The next definition of a C library function after the calling library's;
// nullptr if there is none.
template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Descriptors at or above this number are never the device's (a program of
// the reader holds a handful).
constexpr int kMaxFd = 1024;

// The paths of the three device nodes: PREFIX + SPI_DEVICE, I2C_DEVICE and
// CHARDEV from the environment, the build's paths where unset or empty.
struct DevicePaths {
  std::array<std::string, kBusCount> path;

  static DevicePaths from_environment(const std::string &prefix);
  // Removes the three variables (the program's children do not see them).
  static void forget_environment(const std::string &prefix);
  // The bus whose node is at `path`; the later bus where two share a path.
  std::optional<Bus> bus_at(const char *path) const;
};

// The descriptors open on the device nodes, with their bus.  Atomic: looked
// up without a lock on every call of a program with several threads.
// Zero-initialised, so that it is usable before any constructor has run.
class Files {
 public:
  std::optional<Bus> bus_of(int fd) const;
  bool claim(int fd, Bus bus);  // false if fd is out of the table's range
  void release(int fd);

 private:
  std::array<std::atomic<int>, kMaxFd> bus_{};  // 0 none, else int(Bus) + 1
};

// One call of the program, with what it takes to make it as the program did:
// pass() calls the next definition (or fails with ENOSYS when there is none).
struct OpenCall {
  int dirfd;  // AT_FDCWD for open()
  const char *path;
  int flags;
  mode_t mode;  // with O_CREAT or O_TMPFILE, else 0
  int (*next)(const OpenCall &);
  int pass() const { return next(*this); }
};

struct CloseCall {
  int fd;
  int (*next)(int);
  int pass() const;
};

struct IoctlCall {
  int fd;
  unsigned long request;
  void *arg;
  int (*next)(int, unsigned long, ...);  // ioctl, or __ioctl_time64
  bool can_pass() const { return next != nullptr; }
  int pass() const;
};

struct ReadCall {
  int fd;
  void *buf;
  size_t count;
  ssize_t (*next)(int, void *, size_t);
  bool can_pass() const { return next != nullptr; }
  ssize_t pass() const;
};

struct WriteCall {
  int fd;
  const void *buf;
  size_t count;
  ssize_t (*next)(int, const void *, size_t);
  bool can_pass() const { return next != nullptr; }
  ssize_t pass() const;
};

// What a preload library does with the calls on the device.  Results and
// errno as the C library's.  open() is called for a path of `bus` (openat
// only with an absolute path); a handler that keeps the descriptor claims it
// in files(), and releases it in close().  The other calls come for a claimed
// descriptor; a handler that finds it released meanwhile (another thread
// closed it) passes the call on.
//
// A handler is a static object of its library, never destroyed (calls may
// come until the process is gone): the destructor is trivial, so that it
// is, and is not virtual, since no one deletes a handler.
class Handler {
 public:
  virtual int open(Bus bus, const OpenCall &call) = 0;
  virtual int close(Bus bus, const CloseCall &call) = 0;
  virtual int ioctl(Bus bus, const IoctlCall &call) = 0;
  virtual ssize_t read(Bus bus, const ReadCall &call) = 0;
  virtual ssize_t write(Bus bus, const WriteCall &call) = 0;

 protected:
  ~Handler() = default;
};

// From now on the calls on `paths` go to `handler`; serve(nullptr, {}) ends
// the service: everything passes through.
void serve(Handler *handler, const DevicePaths &paths);
// A handler is served.
bool serving();

// This library's descriptor table.
Files &files();

}  // namespace sim::interpose

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// The time layouts that a 32-bit program built with 64-bit time_t hands to
// glibc's *64 entry points (__nanosleep64, __ppoll64, __select64, ...), which
// the preload libraries interpose next to the 32-bit ones.
struct timespec64 {
  long long tv_sec;
  long tv_nsec;
  long pad;
};
struct timeval64 {
  long long tv_sec;
  long long tv_usec;
};
#endif
