// librc522rec: loaded into a program with LD_PRELOAD by "rc522-sim --record".
// Every call on the reader's device nodes passes through unchanged to the
// next definition (the C library, or the emulator's preload library when it
// is loaded after this one); on the way back each register access is decoded
// and appended to the recording, one line each (recording.h).
//
// SPI: an SPI_IOC_MESSAGE frame (chip select asserted) starts with the
// address byte (bit 7 = read, bits 6-1 = register); in a write every further
// byte goes to that register, in a read every byte but the last addresses the
// register whose value comes back during the next byte.  I2C: in an I2C_RDWR
// transfer a write message sets the chip's register pointer and writes the
// bytes after it, a read message reads the register pointed at.  Character
// device: read()/write() of the two bytes {register, value}.
//
// The lines go into a shared mapping of the file, so they survive a program
// that is killed: no system call per access.  rc522-sim wrote the header and
// finishes the file when the program has ended.
//
// Active only with RC522_REC=1; the constructor removes its variables and
// LD_PRELOAD from the environment, so commands the program starts are not
// recorded.  Built without _FILE_OFFSET_BITS/_TIME_BITS, as the emulator's
// preload library, so that the headers declare the plain symbols.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rfid_config.h"
#include "recording.h"

namespace {

using rec::Access;
using rec::Bus;
using rec::Op;

enum class Kind : unsigned char { None, Spi, I2c, Chardev };
constexpr int kMaxFd = 1024;
constexpr std::size_t kSpiFrameMax = 4096;  // spidev's default bufsiz
constexpr std::size_t kGrowBytes = std::size_t(1) << 20;

bool active = false;
Kind kinds[kMaxFd];
std::uint16_t i2c_slave[kMaxFd];
std::uint8_t i2c_pointer = 0;  // the chip's register address latch
const char *device_path[3];
long accesses = 0;
timespec t0;

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name, type)                     \
  static const auto real = next<type>(name); \
  if (!real) {                               \
    errno = ENOSYS;                          \
    return -1;                               \
  }

// The recording file, mapped; grows by whole mebibytes, cut to its length at exit.
class Sink {
 public:
  bool open(const char *path) {
    static const auto real_open = next<int (*)(const char *, int, ...)>("open");
    fd_ = real_open ? real_open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd_ < 0) return false;
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) return false;
    len_ = std::size_t(end);
    return grow(0);
  }
  void append(const char *text, std::size_t n) {
    if (!data_ || (len_ + n > cap_ && !grow(n))) return;
    std::memcpy(data_ + len_, text, n);
    len_ += n;
  }
  void close() {
    if (fd_ < 0) return;
    if (data_) munmap(data_, cap_);
    data_ = nullptr;
    if (ftruncate(fd_, off_t(len_)) != 0) {
      // rc522-sim cuts the file at the first zero byte instead.
    }
    static const auto real_close = next<int (*)(int)>("close");
    if (real_close) real_close(fd_);
    fd_ = -1;
  }

 private:
  bool grow(std::size_t need) {
    if (data_) munmap(data_, cap_);
    data_ = nullptr;
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t cap = cap_ ? cap_ * 2 : 0;
    if (cap < len_ + need + kGrowBytes) cap = len_ + need + kGrowBytes;
    cap = (cap + page - 1) / page * page;
    if (ftruncate(fd_, off_t(cap)) != 0) return false;
    void *p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char *>(p);
    cap_ = cap;
    return true;
  }
  int fd_ = -1;
  char *data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

Sink sink;

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec - t0.tv_sec) * 1e6 + double(t.tv_nsec - t0.tv_nsec) / 1e3;
}

void line(const std::string &text) {
  sink.append(text.data(), text.size());
  sink.append("\n", 1);
}

void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char *fmt, ...) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "= %.1f ", now_us());
  va_list ap;
  va_start(ap, fmt);
  n += std::vsnprintf(buf + n, sizeof buf - std::size_t(n), fmt, ap);
  va_end(ap);
  if (n >= int(sizeof buf)) n = int(sizeof buf) - 1;
  buf[n++] = '\n';
  sink.append(buf, std::size_t(n));
}

std::string result_text(long r, int error) {
  return r < 0 ? "fail " + rec::errno_name(error) : "ok";
}

void access(Bus bus, std::uint16_t addr, Op op, std::uint8_t reg, std::uint8_t value, int error,
            long ret = 0) {
  Access a;
  a.number = ++accesses;
  a.time_us = now_us();
  a.bus = bus;
  a.i2c_address = addr;
  a.op = op;
  a.reg = reg;
  a.value = value;
  a.error = error;
  a.ret = ret;
  line(rec::format_access(a));
}

Kind kind_of(int fd) { return active && fd >= 0 && fd < kMaxFd ? kinds[fd] : Kind::None; }

// Decodes one SPI chip-select frame.  A failed call records its first access only.
void spi_frame(const std::uint8_t *tx, const std::uint8_t *rx, std::size_t n, int error) {
  if (n < 2) return;
  const bool read = tx[0] & 0x80;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t reg = std::uint8_t(((read ? tx[i - 1] : tx[0]) >> 1) & 0x3F);
    access(Bus::Spi, 0, read ? Op::Read : Op::Write, reg, read ? (rx ? rx[i] : 0) : tx[i], error);
    if (error) return;
  }
}

void spi_message(const spi_ioc_transfer *x, std::size_t count, int error) {
  static std::uint8_t tx[kSpiFrameMax];
  static std::uint8_t rx[kSpiFrameMax];
  std::size_t pos = 0;
  std::size_t start = 0;  // first byte of the current chip-select frame
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = x[i].len;
    if (pos + len > kSpiFrameMax) {
      event("spi message of more than %zu bytes, not decoded", kSpiFrameMax);
      return;
    }
    if (x[i].tx_buf) std::memcpy(tx + pos, reinterpret_cast<const void *>(std::uintptr_t(x[i].tx_buf)), len);
    else std::memset(tx + pos, 0, len);
    // A transfer without a receive buffer discards what came back: recorded as 0.
    if (x[i].rx_buf) std::memcpy(rx + pos, reinterpret_cast<const void *>(std::uintptr_t(x[i].rx_buf)), len);
    else std::memset(rx + pos, 0, len);
    pos += len;
    if (x[i].cs_change || i + 1 == count) {
      spi_frame(tx + start, rx + start, pos - start, error);
      if (error) return;
      start = pos;
    }
  }
}

const char *spi_request_name(unsigned long request) {
  switch (request) {
    case SPI_IOC_WR_MODE: return "SPI_IOC_WR_MODE";
    case SPI_IOC_RD_MODE: return "SPI_IOC_RD_MODE";
    case SPI_IOC_WR_MODE32: return "SPI_IOC_WR_MODE32";
    case SPI_IOC_RD_MODE32: return "SPI_IOC_RD_MODE32";
    case SPI_IOC_WR_LSB_FIRST: return "SPI_IOC_WR_LSB_FIRST";
    case SPI_IOC_RD_LSB_FIRST: return "SPI_IOC_RD_LSB_FIRST";
    case SPI_IOC_WR_BITS_PER_WORD: return "SPI_IOC_WR_BITS_PER_WORD";
    case SPI_IOC_RD_BITS_PER_WORD: return "SPI_IOC_RD_BITS_PER_WORD";
    case SPI_IOC_WR_MAX_SPEED_HZ: return "SPI_IOC_WR_MAX_SPEED_HZ";
    case SPI_IOC_RD_MAX_SPEED_HZ: return "SPI_IOC_RD_MAX_SPEED_HZ";
    default: return nullptr;
  }
}

// The value a configuration request carries (written, or read back).
unsigned long spi_config_value(unsigned long request, const void *arg) {
  if (!arg) return 0;
  if (_IOC_SIZE(request) == 4) {
    std::uint32_t v;
    std::memcpy(&v, arg, sizeof v);
    return v;
  }
  std::uint8_t v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}

void spi_ioctl(unsigned long request, void *arg, long r, int error) {
  if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
    const std::size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    if (arg && count > 0) spi_message(static_cast<const spi_ioc_transfer *>(arg), count, r < 0 ? error : 0);
    return;
  }
  if (const char *name = spi_request_name(request))
    event("spi-config %s 0x%lX -> %s", name, spi_config_value(request, arg), result_text(r, error).c_str());
  else
    event("spi ioctl 0x%lX -> %s", request, result_text(r, error).c_str());
}

// One I2C message's register accesses; false after recording a failure.
bool i2c_message(std::uint16_t addr, bool read, const std::uint8_t *buf, std::size_t len, int error) {
  if (read) {
    for (std::size_t i = 0; i < len; ++i) {
      access(Bus::I2c, addr, Op::Read, i2c_pointer, error ? 0 : buf[i], error);
      if (error) return false;
    }
  } else if (len > 0) {
    i2c_pointer = buf[0] & 0x3F;
    for (std::size_t i = 1; i < len; ++i) {
      access(Bus::I2c, addr, Op::Write, i2c_pointer, buf[i], error);
      if (error) return false;
    }
  }
  return true;
}

void i2c_ioctl(int fd, unsigned long request, void *arg, long r, int error) {
  if (request == I2C_RDWR && arg) {
    i2c_rdwr_ioctl_data data;
    std::memcpy(&data, arg, sizeof data);
    if (!data.msgs) return;
    for (std::size_t i = 0; i < data.nmsgs && i < I2C_RDWR_IOCTL_MAX_MSGS; ++i) {
      const i2c_msg &m = data.msgs[i];
      if (!i2c_message(m.addr, m.flags & I2C_M_RD, m.buf, m.buf ? m.len : 0, r < 0 ? error : 0)) return;
    }
    if (r < 0) event("i2c transfer of %u messages -> %s", unsigned(data.nmsgs), result_text(r, error).c_str());
    return;
  }
  if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
    const unsigned long a = reinterpret_cast<unsigned long>(arg);
    if (r >= 0) i2c_slave[fd] = std::uint16_t(a);
    event("i2c-slave 0x%02lX -> %s", a, result_text(r, error).c_str());
    return;
  }
  event("i2c ioctl 0x%lX -> %s", request, result_text(r, error).c_str());
}

long after_ioctl(int fd, unsigned long request, void *arg, long r) {
  const int error = errno;
  switch (kind_of(fd)) {
    case Kind::Spi: spi_ioctl(request, arg, r, error); break;
    case Kind::I2c: i2c_ioctl(fd, request, arg, r, error); break;
    case Kind::Chardev: event("chardev ioctl 0x%lX -> %s", request, result_text(r, error).c_str()); break;
    case Kind::None: break;
  }
  errno = error;
  return r;
}

int after_open(const char *path, int r) {
  if (!active || !path) return r;
  const int error = errno;
  for (int b = 0; b < 3; ++b) {
    if (!device_path[b] || std::strcmp(device_path[b], path) != 0) continue;
    const char *bus = rec::bus_word(Bus(b));
    if (r < 0) {
      event("open %s %s fail %s", bus, path, rec::errno_name(error).c_str());
    } else if (r < kMaxFd) {
      kinds[r] = b == 0 ? Kind::Spi : b == 1 ? Kind::I2c : Kind::Chardev;
      i2c_slave[r] = 0;
      event("open %s %s -> fd %d", bus, path, r);
    }
    break;
  }
  errno = error;
  return r;
}

bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
}

__attribute__((constructor)) void start() {
  const char *on = getenv("RC522_REC");
  if (!on || std::strcmp(on, "1") != 0) return;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const char *file = getenv("RC522_REC_FILE");
  const char *const names[] = {"RC522_REC_SPI_DEVICE", "RC522_REC_I2C_DEVICE", "RC522_REC_CHARDEV"};
  const char *const built_in[] = {RFID_SPI_DEVICE, RFID_I2C_DEVICE, RFID_CHARDEV};
  for (int b = 0; b < 3; ++b) {
    const char *p = getenv(names[b]);
    device_path[b] = p && *p ? strdup(p) : built_in[b];
  }
  if (!file || !sink.open(file)) {
    std::fprintf(stderr, "rc522-sim: cannot write the recording \"%s\": %s\n", file ? file : "",
                 std::strerror(errno));
    _exit(2);
  }
  unsetenv("RC522_REC");
  unsetenv("RC522_REC_FILE");
  for (const char *n : names) unsetenv(n);
  unsetenv("LD_PRELOAD");
  active = true;
}

__attribute__((destructor)) void finish() {
  if (active) sink.close();
  active = false;
}

}  // namespace

#define EXPORT __attribute__((visibility("default")))

extern "C" {

#define OPEN_LIKE(fn)                                      \
  EXPORT int fn(const char *path, int flags, ...) {        \
    va_list ap;                                            \
    va_start(ap, flags);                                   \
    const mode_t mode = mode_arg(flags, ap);               \
    va_end(ap);                                            \
    REAL(#fn, int (*)(const char *, int, ...));            \
    return after_open(path, real(path, flags, mode));      \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(fn)                                                         \
  EXPORT int fn(int dirfd, const char *path, int flags, ...) {                  \
    va_list ap;                                                                 \
    va_start(ap, flags);                                                        \
    const mode_t mode = mode_arg(flags, ap);                                    \
    va_end(ap);                                                                 \
    REAL(#fn, int (*)(int, const char *, int, ...));                            \
    const int r = real(dirfd, path, flags, mode);                               \
    return absolute(path) ? after_open(path, r) : r;                            \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

EXPORT int __open_2(const char *path, int flags) {
  REAL("__open_2", int (*)(const char *, int));
  return after_open(path, real(path, flags));
}

EXPORT int __open64_2(const char *path, int flags) {
  REAL("__open64_2", int (*)(const char *, int));
  return after_open(path, real(path, flags));
}

EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  REAL("__openat_2", int (*)(int, const char *, int));
  const int r = real(dirfd, path, flags);
  return absolute(path) ? after_open(path, r) : r;
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  REAL("__openat64_2", int (*)(int, const char *, int));
  const int r = real(dirfd, path, flags);
  return absolute(path) ? after_open(path, r) : r;
}

EXPORT int close(int fd) {
  REAL("close", int (*)(int));
  if (kind_of(fd) == Kind::None) return real(fd);
  kinds[fd] = Kind::None;
  const int r = real(fd);
  const int error = errno;
  event("close fd %d -> %s", fd, result_text(r, error).c_str());
  errno = error;
  return r;
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  REAL("ioctl", int (*)(int, unsigned long, ...));
  return int(after_ioctl(fd, request, arg, real(fd, request, arg)));
}

#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// 32-bit programs built with 64-bit time_t call this instead.
EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  REAL("__ioctl_time64", int (*)(int, unsigned long, ...));
  return int(after_ioctl(fd, request, arg, real(fd, request, arg)));
}
#endif

EXPORT ssize_t read(int fd, void *buf, size_t count) {
  REAL("read", ssize_t (*)(int, void *, size_t));
  const Kind kind = kind_of(fd);
  if (kind == Kind::None) return real(fd, buf, count);
  auto *b = static_cast<std::uint8_t *>(buf);
  const std::uint8_t reg = count > 0 && b ? b[0] : 0;
  const ssize_t r = real(fd, buf, count);
  const int error = errno;
  const int e = r < 0 ? error : 0;
  if (!b) {
    event("read on fd %d without a buffer -> %zd", fd, r);
  } else if (kind == Kind::Chardev && count == 2) {
    access(Bus::Chardev, 0, Op::Read, reg, e ? 0 : b[1], e, r > 0 ? long(r) : 0);
  } else if (kind == Kind::I2c) {
    i2c_message(i2c_slave[fd], true, b, r > 0 ? std::size_t(r) : 1, e);
  } else if (kind == Kind::Spi && count <= kSpiFrameMax) {
    static std::uint8_t zeros[kSpiFrameMax];  // half duplex: zeros go out
    spi_frame(zeros, b, r > 0 ? std::size_t(r) : count, e);
  } else {
    event("read of %zu bytes on fd %d -> %zd", count, fd, r);
  }
  errno = error;
  return r;
}

EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
  if (count > buflen) {
    std::fputs("*** buffer overflow detected ***: terminated\n", stderr);
    abort();
  }
  return read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  REAL("write", ssize_t (*)(int, const void *, size_t));
  const Kind kind = kind_of(fd);
  if (kind == Kind::None) return real(fd, buf, count);
  const auto *b = static_cast<const std::uint8_t *>(buf);
  const ssize_t r = real(fd, buf, count);
  const int error = errno;
  const int e = r < 0 ? error : 0;
  if (!b) {
    event("write on fd %d without a buffer -> %zd", fd, r);
  } else if (kind == Kind::Chardev && count == 2) {
    access(Bus::Chardev, 0, Op::Write, b[0], b[1], e, r >= 0 && r != 2 ? long(r) : 0);
  } else if (kind == Kind::I2c) {
    i2c_message(i2c_slave[fd], false, b, count, e);
  } else if (kind == Kind::Spi) {
    spi_frame(b, nullptr, count, e);
  } else {
    event("write of %zu bytes on fd %d -> %zd", count, fd, r);
  }
  errno = error;
  return r;
}

}  // extern "C"
