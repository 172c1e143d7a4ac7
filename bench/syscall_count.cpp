// Preload library that counts a program's bus system calls and sleeps: ioctl
// calls that carry register accesses (SPI_IOC_MESSAGE(n), I2C_RDWR) and
// nanosleep/clock_nanosleep calls, each passed on to the next definition (the
// emulator's preload library when it comes after this one in LD_PRELOAD).
// At exit it writes "BUS_IOCTLS SLEEPS" to the file named by
// BENCH_SYSCALL_OUT (or to standard error).
//
//   LD_PRELOAD=.../libbench_syscall_count.so:.../librc522sim-x86_64.so program
#include <dlfcn.h>
#include <linux/i2c-dev.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

unsigned long bus_ioctls = 0, sleeps = 0;

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool bus_request(unsigned long request) {
  if (request == I2C_RDWR) return true;
  return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE;
}

__attribute__((destructor)) void stop() {
  const char *path = std::getenv("BENCH_SYSCALL_OUT");
  std::FILE *f = path ? std::fopen(path, "w") : nullptr;
  std::fprintf(f ? f : stderr, "%lu %lu\n", bus_ioctls, sleeps);
  if (f) std::fclose(f);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static const auto real = next<int (*)(int, unsigned long, void *)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (bus_request(request)) ++bus_ioctls;
  return real(fd, request, arg);
}

__attribute__((visibility("default"))) int nanosleep(const timespec *req, timespec *rem) {
  static const auto real = next<int (*)(const timespec *, timespec *)>("nanosleep");
  ++sleeps;
  return real(req, rem);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags, const timespec *req,
                                                           timespec *rem) {
  static const auto real = next<int (*)(clockid_t, int, const timespec *, timespec *)>("clock_nanosleep");
  ++sleeps;
  return real(clock, flags, req, rem);
}
}
