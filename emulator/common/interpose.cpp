// The entry points of a preload library for the device nodes' calls, and
// where they go (interpose.h).
#include "interpose.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "rfid_config.h"

namespace sim::interpose {

// A slot holds the bus number plus 1, so that 0 can mean "not a device node": Spi (0) is stored as
// 1, Chardev (2) as 3. A descriptor outside the table counts as unclaimed.
std::optional<Bus> Files::bus_of(int fd) const {
  if (fd < 0 || fd >= kMaxFd) return std::nullopt;
  const int b = bus_[std::size_t(fd)].load(std::memory_order_acquire);
  if (b == 0) return std::nullopt;
  return Bus(b - 1);
}

// False means the descriptor lies outside the table and its later calls will not be recognised.
// The release store pairs with the acquire load in bus_of(): a thread that finds the bus also sees
// what the claiming thread wrote before the claim.
bool Files::claim(int fd, Bus bus) {
  if (fd < 0 || fd >= kMaxFd) return false;
  bus_[std::size_t(fd)].store(int(bus) + 1, std::memory_order_release);
  return true;
}

// The slot has to be cleared before the kernel can hand the same number out again, or an unrelated
// file opened under it would be taken for a device node.
void Files::release(int fd) {
  if (fd >= 0 && fd < kMaxFd) bus_[std::size_t(fd)].store(0, std::memory_order_release);
}

namespace {

// Both arrays are indexed by the value of Bus, so their order must follow the enum.
constexpr const char *kPathNames[kBusCount] = {"SPI_DEVICE", "I2C_DEVICE", "CHARDEV"};
constexpr const char *kBuiltInPaths[kBusCount] = {RFID_SPI_DEVICE, RFID_I2C_DEVICE, RFID_CHARDEV};

// Constant-initialised: the preload libraries' constructors may run before
// this file's dynamic initialisation.
constinit Files table;
// While this is null, the entry points below pass their calls straight on.
constinit std::atomic<Handler *> served{nullptr};
constinit std::atomic<const DevicePaths *> served_paths{nullptr};

Handler *handler() { return served.load(std::memory_order_acquire); }

}  // namespace

// The variable name is the prefix followed by the bus's entry in kPathNames. A variable that is
// set but empty counts as unset and gives the built-in path.
DevicePaths DevicePaths::from_environment(const std::string &prefix) {
  DevicePaths paths;
  for (int b = 0; b < kBusCount; ++b) {
    const char *v = getenv((prefix + kPathNames[b]).c_str());
    paths.path[std::size_t(b)] = v && *v ? v : kBuiltInPaths[b];
  }
  return paths;
}

// Programs started later with this process's environment no longer inherit the variables. Call it
// after from_environment(), which would otherwise find only the built-in paths.
void DevicePaths::forget_environment(const std::string &prefix) {
  for (const char *name : kPathNames) unsetenv((prefix + name).c_str());
}

// Paths are not normalised, so a symbolic link or another spelling of a node's path is not
// recognised. The loop runs to the end: if two buses are given the same path, the later one in Bus
// order wins.
std::optional<Bus> DevicePaths::bus_at(const char *p) const {
  std::optional<Bus> bus;
  for (int b = 0; b < kBusCount; ++b)
    if (path[std::size_t(b)] == p) bus = Bus(b);
  return bus;
}

// The paths are published before the handler, so a thread that loads the new handler also finds
// paths to compare with. A null handler switches interception off but does not wait for calls
// already under way, so the old handler must outlive them.
void serve(Handler *h, const DevicePaths &paths) {
  if (h) {
    // Kept until the process ends: a call of another thread may still read them.
    served_paths.store(new DevicePaths(paths), std::memory_order_release);
  }
  served.store(h, std::memory_order_release);
}

bool serving() { return handler() != nullptr; }

// Being served is not enough for close, ioctl, read and write: a descriptor must also be claimed
// in this table for its calls to reach the handler.
Files &files() { return table; }

// Without a next definition this fails as a system call would, with -1 and errno set, so callers
// need no separate check. The other pass() functions keep the same rule.
int CloseCall::pass() const {
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

int IoctlCall::pass() const {
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}

ssize_t ReadCall::pass() const {
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, buf, count);
}

ssize_t WriteCall::pass() const {
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, buf, count);
}

}  // namespace sim::interpose

namespace {

using namespace sim::interpose;
using sim::Bus;

// openat() on a device node: only absolute paths are recognised.
bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

mode_t mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0; }

// An open of any form: to the handler when `path` is a device node's.
int opened(const OpenCall &call, bool at) {
  Handler *h = handler();
  // A relative path given to openat() depends on dirfd, which is not resolved here, so it goes on
  // unexamined. A null path also goes on, leaving the error to the real function.
  if (!h || !call.path || (at && !absolute(call.path))) return call.pass();
  const DevicePaths *paths = served_paths.load(std::memory_order_acquire);
  const std::optional<Bus> bus = paths ? paths->bus_at(call.path) : std::nullopt;
  // The handler gets the whole call, including the way to the next definition, and decides itself
  // whether to use call.pass().
  return bus ? h->open(*bus, call) : call.pass();
}

// The next definition of the open function `name` of type F, called with
// the arguments the program gave (`...` names them from an OpenCall `c`).
#define NEXT_OPEN(name, F, ...)             \
  [](const OpenCall &c) -> int {            \
    static const auto real = next<F>(name); \
    if (!real) {                            \
      errno = ENOSYS;                       \
      return -1;                            \
    }                                       \
    return real(__VA_ARGS__);               \
  }

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);

// An ioctl of either form: to the handler when `fd` is a device node's.
int ioctl_call(ioctl_fn real, int fd, unsigned long request, void *arg) {
  const IoctlCall call{fd, request, arg, real};
  Handler *h = handler();
  // The handler is loaded once and that copy is used for both the test and the call, so a
  // concurrent serve(nullptr) cannot turn it null in between.
  const std::optional<Bus> bus = h ? table.bus_of(fd) : std::nullopt;
  return bus ? h->ioctl(*bus, call) : call.pass();
}

}  // namespace

// Keeps these symbols in the dynamic symbol table even in a build with hidden visibility; the
// dynamic linker must see them for the preload to take effect.
#define EXPORT __attribute__((visibility("default")))

extern "C" {

// The name is also turned into the string to look up, so each function passes on to its own
// namesake, open64 to open64. AT_FDCWD fills the directory field for the forms that have none.
#define OPEN_LIKE(fn)                                                                                      \
  EXPORT int fn(const char *path, int flags, ...) {                                                        \
    va_list ap;                                                                                            \
    va_start(ap, flags);                                                                                   \
    const mode_t mode = mode_arg(flags, ap);                                                               \
    va_end(ap);                                                                                            \
    return opened({AT_FDCWD, path, flags, mode, NEXT_OPEN(#fn, open_fn, c.path, c.flags, c.mode)}, false); \
  }
// glibc exports several symbols for one open: the 64 names serve programs built for large files,
// and the __open_2 family serves fortified calls without a mode. One left out would let a program
// open a node unnoticed.
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(fn)                                                                                           \
  EXPORT int fn(int dirfd, const char *path, int flags, ...) {                                                    \
    va_list ap;                                                                                                   \
    va_start(ap, flags);                                                                                          \
    const mode_t mode = mode_arg(flags, ap);                                                                      \
    va_end(ap);                                                                                                   \
    return opened({dirfd, path, flags, mode, NEXT_OPEN(#fn, openat_fn, c.dirfd, c.path, c.flags, c.mode)}, true); \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define OPEN2_LIKE(fn)                                                                           \
  EXPORT int fn(const char *path, int flags) {                                                   \
    return opened({AT_FDCWD, path, flags, 0, NEXT_OPEN(#fn, open2_fn, c.path, c.flags)}, false); \
  }
OPEN2_LIKE(__open_2)
OPEN2_LIKE(__open64_2)

#define OPENAT2_LIKE(fn)                                                                                \
  EXPORT int fn(int dirfd, const char *path, int flags) {                                               \
    return opened({dirfd, path, flags, 0, NEXT_OPEN(#fn, openat2_fn, c.dirfd, c.path, c.flags)}, true); \
  }
OPENAT2_LIKE(__openat_2)
OPENAT2_LIKE(__openat64_2)

EXPORT int close(int fd) {
  // Looked up once, at the first call; initialisation of a local static is thread-safe.
  static const auto real = next<int (*)(int)>("close");
  const CloseCall call{fd, real};
  Handler *h = handler();
  const std::optional<Bus> bus = h ? table.bus_of(fd) : std::nullopt;
  // The table entry is not cleared here: for a claimed descriptor that is left to the handler.
  return bus ? h->close(*bus, call) : call.pass();
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // Taken whether or not the program passed an argument, since the request alone does not tell
  // this function; the value is handed on untouched.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  static const auto real = next<ioctl_fn>("ioctl");
  return ioctl_call(real, fd, request, arg);
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// 32-bit programs built with 64-bit time_t call this instead.
EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  static const auto real = next<ioctl_fn>("__ioctl_time64");
  // Passes on to __ioctl_time64 rather than ioctl, so the program keeps the variant it was built
  // for.
  return ioctl_call(real, fd, request, arg);
}
#endif

EXPORT ssize_t read(int fd, void *buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
  const ReadCall call{fd, buf, count, real};
  Handler *h = handler();
  // With no handler the table is not consulted at all; otherwise an unclaimed descriptor, such as
  // a socket, costs one more atomic load before it goes on.
  const std::optional<Bus> bus = h ? table.bus_of(fd) : std::nullopt;
  return bus ? h->read(*bus, call) : call.pass();
}

EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  // Fortified programs call this when the size of the buffer is known. A count of 64 with a buflen
  // of 16 aborts before a byte is read; a count equal to buflen is still allowed.
  if (count > buflen) {
    std::fputs("*** buffer overflow detected ***: terminated\n", stderr);
    abort();
  }
  // The read() above (or that of a preload library before this one), as the
  // program's read() would have been.
  return read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  const WriteCall call{fd, buf, count, real};
  Handler *h = handler();
  // The lookup is by descriptor alone, so a duplicate made with dup() is not recognised unless it
  // has been claimed too.
  const std::optional<Bus> bus = h ? table.bus_of(fd) : std::nullopt;
  return bus ? h->write(*bus, call) : call.pass();
}

}  // extern "C"
