// librc522sim: loaded into a program with LD_PRELOAD by rc522-sim.  It puts
// the emulated chip behind the program's device paths by interposing the C
// library's file calls, and runs a virtual clock in place of the sleeps.
//
// It is active only in the process rc522-sim started: the constructor reads
// the RC522_SIM_* variables and removes them and LD_PRELOAD from the
// environment, so commands the program starts (system(), a shell, sudo) run
// without it.  Without RC522_SIM=1 every call passes straight through.
//
// Built without _FILE_OFFSET_BITS/_TIME_BITS so that the C library headers
// declare the plain symbols; the 64-bit variants are defined explicitly.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "frontends.h"
#include "rfid_config.h"
#include "scenario.h"
#include "session.h"
#include "trace.h"

namespace {

enum class Kind : unsigned char { None, Spi, I2c, Chardev };
constexpr int kMaxFd = 1024;

sim::Session *session = nullptr;
Kind kinds[kMaxFd];
sim::I2cFile i2c_files[kMaxFd];
sim::SpiDevice spi_device;
// Plain pointers: the constructor below may run before dynamic initialisation.
const char *device_path[sim::kBusCount];

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name, type)                         \
  static const auto real = next<type>(name);     \
  if (!real) {                                   \
    errno = ENOSYS;                              \
    return -1;                                   \
  }

Kind kind_of(int fd) {
  if (!session || fd < 0 || fd >= kMaxFd) return Kind::None;
  return kinds[fd];
}

long finish(long r) {
  if (r < 0) {
    errno = int(-r);
    return -1;
  }
  return r;
}

using open_fn = int (*)(const char *, int, ...);

// Opens an emulated device node; false if path is not one.
bool open_device(const char *path, int flags, int &result) {
  if (!session || !path) return false;
  int bus = -1;
  for (int b = 0; b < sim::kBusCount; ++b)
    if (device_path[b] && std::strcmp(device_path[b], path) == 0) bus = b;
  if (bus < 0) return false;
  const sim::DeviceState state = session->scenario().device[bus];
  if (state != sim::DeviceState::Present) {
    const int e = state == sim::DeviceState::Missing ? ENOENT : EACCES;
    sim::trace("== open %s fails: %s", path, std::strerror(e));
    errno = e;
    result = -1;
    return true;
  }
  static const auto real_open = next<open_fn>("open");
  // A real descriptor keeps the numbering and close() as the kernel has them.
  const int fd = real_open ? real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC)) : -1;
  if (fd < 0) {
    result = -1;
    return true;
  }
  if (fd >= kMaxFd) {
    next<int (*)(int)>("close")(fd);
    errno = EMFILE;
    result = -1;
    return true;
  }
  kinds[fd] = bus == 0 ? Kind::Spi : bus == 1 ? Kind::I2c : Kind::Chardev;
  i2c_files[fd] = sim::I2cFile{};
  sim::trace("== open %s -> fd %d", path, fd);
  result = fd;
  return true;
}

// openat() on an emulated node: only absolute paths are recognised.
bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
}

long dispatch_ioctl(int fd, unsigned long request, void *arg) {
  switch (kind_of(fd)) {
    case Kind::Spi: return finish(sim::spidev_ioctl(*session, spi_device, request, arg));
    case Kind::I2c: return finish(sim::i2cdev_ioctl(*session, i2c_files[fd], request, arg));
    case Kind::Chardev: errno = ENOTTY; return -1;
    case Kind::None: break;
  }
  return -2;  // not ours
}

// A pause of one second or more ends a poll cycle (the programs sleep(1)).
void pause_for(double us) {
  if (!session) return;
  session->advance(us);
  if (us >= 1e6) session->end_cycle();
}

const char *const kEnvNames[] = {"RC522_SIM",          "RC522_SIM_SCENARIO", "RC522_SIM_LINES",
                                 "RC522_SIM_TRACE",    "RC522_SIM_SPI_DEVICE", "RC522_SIM_I2C_DEVICE",
                                 "RC522_SIM_CHARDEV"};

[[noreturn]] void fail(const std::string &message) {
  std::fprintf(stderr, "rc522-sim: %s\n", message.c_str());
  _exit(2);
}

__attribute__((constructor)) void start() {
  const char *active = getenv("RC522_SIM");
  if (!active || std::strcmp(active, "1") != 0) return;
  auto env = [](const char *name) -> std::string {
    const char *v = getenv(name);
    return v ? v : "";
  };
  const std::string file = env("RC522_SIM_SCENARIO");
  const std::string lines = env("RC522_SIM_LINES");
  const std::string trace_path = env("RC522_SIM_TRACE");
  const char *const names[] = {"RC522_SIM_SPI_DEVICE", "RC522_SIM_I2C_DEVICE", "RC522_SIM_CHARDEV"};
  const char *const built_in[] = {RFID_SPI_DEVICE, RFID_I2C_DEVICE, RFID_CHARDEV};
  for (int b = 0; b < sim::kBusCount; ++b) {
    const std::string p = env(names[b]);
    device_path[b] = p.empty() ? built_in[b] : strdup(p.c_str());
  }
  for (const char *name : kEnvNames) unsetenv(name);
  unsetenv("LD_PRELOAD");

  if (!trace_path.empty() && !sim::trace_open(trace_path.c_str()))
    fail("cannot write the trace file \"" + trace_path + "\": " + std::strerror(errno));
  static sim::Scenario scenario;
  std::string error;
  if (!file.empty() && !sim::parse_scenario_file(scenario, file, error)) fail(error);
  if (!sim::parse_scenario_text(scenario, lines, "", error)) fail(error);
  sim::finish_scenario(scenario);
  session = new sim::Session(scenario);  // lives until the process ends
}

}  // namespace

#define EXPORT __attribute__((visibility("default")))

extern "C" {

EXPORT int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  int r;
  if (open_device(path, flags, r)) return r;
  REAL("open", open_fn);
  return real(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  int r;
  if (open_device(path, flags, r)) return r;
  REAL("open64", open_fn);
  return real(path, flags, mode);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  int r;
  if (absolute(path) && open_device(path, flags, r)) return r;
  REAL("openat", int (*)(int, const char *, int, ...));
  return real(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  int r;
  if (absolute(path) && open_device(path, flags, r)) return r;
  REAL("openat64", int (*)(int, const char *, int, ...));
  return real(dirfd, path, flags, mode);
}

EXPORT int __open_2(const char *path, int flags) {
  int r;
  if (open_device(path, flags, r)) return r;
  REAL("__open_2", int (*)(const char *, int));
  return real(path, flags);
}

EXPORT int __open64_2(const char *path, int flags) {
  int r;
  if (open_device(path, flags, r)) return r;
  REAL("__open64_2", int (*)(const char *, int));
  return real(path, flags);
}

EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  int r;
  if (absolute(path) && open_device(path, flags, r)) return r;
  REAL("__openat_2", int (*)(int, const char *, int));
  return real(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  int r;
  if (absolute(path) && open_device(path, flags, r)) return r;
  REAL("__openat64_2", int (*)(int, const char *, int));
  return real(dirfd, path, flags);
}

EXPORT int close(int fd) {
  if (kind_of(fd) != Kind::None) {
    kinds[fd] = Kind::None;
    sim::trace("== close fd %d", fd);
  }
  REAL("close", int (*)(int));
  return real(fd);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (long r = dispatch_ioctl(fd, request, arg); r != -2) return int(r);
  REAL("ioctl", int (*)(int, unsigned long, ...));
  return real(fd, request, arg);
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// 32-bit programs built with 64-bit time_t call these instead.
EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (long r = dispatch_ioctl(fd, request, arg); r != -2) return int(r);
  REAL("__ioctl_time64", int (*)(int, unsigned long, ...));
  return real(fd, request, arg);
}

struct timespec64 {
  long long tv_sec;
  long tv_nsec;
  long pad;
};

EXPORT int __nanosleep64(const timespec64 *req, timespec64 *rem) {
  if (session && req) {
    pause_for(double(req->tv_sec) * 1e6 + double(req->tv_nsec) / 1e3);
    if (rem) *rem = timespec64{};
    return 0;
  }
  REAL("__nanosleep64", int (*)(const timespec64 *, timespec64 *));
  return real(req, rem);
}

EXPORT int __clock_nanosleep_time64(clockid_t clock, int flags, const timespec64 *req, timespec64 *rem) {
  if (session && req && !(flags & TIMER_ABSTIME)) {
    pause_for(double(req->tv_sec) * 1e6 + double(req->tv_nsec) / 1e3);
    if (rem) *rem = timespec64{};
    return 0;
  }
  static const auto real = next<int (*)(clockid_t, int, const timespec64 *, timespec64 *)>(
      "__clock_nanosleep_time64");
  return real ? real(clock, flags, req, rem) : ENOSYS;
}
#endif

EXPORT ssize_t read(int fd, void *buf, size_t count) {
  switch (kind_of(fd)) {
    case Kind::Chardev: return finish(sim::chardev_read(*session, buf, count));
    case Kind::I2c: return finish(sim::i2cdev_read(*session, i2c_files[fd], buf, count));
    case Kind::Spi: return finish(sim::spidev_read(*session, spi_device, buf, count));
    case Kind::None: break;
  }
  REAL("read", ssize_t (*)(int, void *, size_t));
  return real(fd, buf, count);
}

EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  if (count > buflen) {
    std::fputs("*** buffer overflow detected ***: terminated\n", stderr);
    abort();
  }
  return read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  switch (kind_of(fd)) {
    case Kind::Chardev: return finish(sim::chardev_write(*session, buf, count));
    case Kind::I2c: return finish(sim::i2cdev_write(*session, i2c_files[fd], buf, count));
    case Kind::Spi: return finish(sim::spidev_write(*session, spi_device, buf, count));
    case Kind::None: break;
  }
  REAL("write", ssize_t (*)(int, const void *, size_t));
  return real(fd, buf, count);
}

EXPORT unsigned int sleep(unsigned int seconds) {
  if (session) {
    pause_for(double(seconds) * 1e6);
    return 0;
  }
  static const auto real = next<unsigned int (*)(unsigned int)>("sleep");
  return real ? real(seconds) : seconds;
}

EXPORT int usleep(useconds_t us) {
  if (session) {
    pause_for(double(us));
    return 0;
  }
  REAL("usleep", int (*)(useconds_t));
  return real(us);
}

EXPORT int nanosleep(const struct timespec *req, struct timespec *rem) {
  if (session && req) {
    pause_for(double(req->tv_sec) * 1e6 + double(req->tv_nsec) / 1e3);
    if (rem) *rem = timespec{};
    return 0;
  }
  REAL("nanosleep", int (*)(const struct timespec *, struct timespec *));
  return real(req, rem);
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
  if (session && req && !(flags & TIMER_ABSTIME)) {
    pause_for(double(req->tv_sec) * 1e6 + double(req->tv_nsec) / 1e3);
    if (rem) *rem = timespec{};
    return 0;
  }
  static const auto real =
      next<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>("clock_nanosleep");
  return real ? real(clock, flags, req, rem) : ENOSYS;
}

// The launcher does not sleep after running its command: the command's
// return ends that cycle.
EXPORT int system(const char *command) {
  static const auto real = next<int (*)(const char *)>("system");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const int r = real(command);
  if (session && command) session->end_cycle();
  return r;
}

}  // extern "C"
