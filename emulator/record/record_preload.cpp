// librc522rec: loaded into a program with LD_PRELOAD by "rc522-sim --record".
// Every call on the reader's device nodes (taken by the emulator's common
// interposer, interpose.h) passes through unchanged to the next definition
// (the C library, or the emulator's preload library when it is loaded after
// this one); on the way back each register access is decoded and appended to
// the recording, one line each (recording.h).
//
// SPI frames and I2C messages are decoded by the walks the emulated device
// answers them with (bus_walk.h).  Character device: read()/write() of the
// two bytes {register, value}.
//
// The lines go into a shared mapping of the file, so they survive a program
// that is killed: no system call per access.  rc522-sim wrote the header and
// finishes the file when the program has ended.
//
// Active only with RC522_REC=1; the constructor removes its variables and
// LD_PRELOAD from the environment, so commands the program starts are not
// recorded.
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
#include <span>
#include <string>

#include "bus_walk.h"
#include "interpose.h"
#include "recording.h"

namespace {

using rec::Access;
using rec::Bus;
using rec::Op;
using sim::interpose::kMaxFd;
using sim::interpose::next;

constexpr const char *kEnvPrefix = "RC522_REC_";  // of the device nodes' paths
constexpr std::size_t kSpiFrameMax = sim::kSpidevBufsiz;
constexpr std::size_t kGrowBytes = std::size_t(1) << 20;

std::uint16_t i2c_slave[kMaxFd];
std::uint8_t i2c_pointer = 0;  // the chip's register address latch
long accesses = 0;
timespec t0;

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

std::string result_text(long r, int error) { return r < 0 ? "fail " + rec::errno_name(error) : "ok"; }

void access(Bus bus, std::uint16_t addr, Op op, std::uint8_t reg, std::uint8_t value, int error, long ret = 0) {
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

// Records one SPI chip-select frame (`rx` null: nothing came back, recorded
// as 0).  A failed call records its first access only.
void spi_frame(const std::uint8_t *tx, const std::uint8_t *rx, std::size_t n, int error) {
  sim::spi_frame_accesses(std::span(tx, n), [&](Op op, std::uint8_t reg, std::size_t i) {
    access(Bus::Spi, 0, op, reg, op == Op::Read ? (rx ? rx[i] : 0) : tx[i], error);
    return error == 0;
  });
}

void spi_message(const spi_ioc_transfer *x, std::size_t count, int error) {
  static std::uint8_t tx[kSpiFrameMax];
  static std::uint8_t rx[kSpiFrameMax];
  const std::span xfers(x, count);
  sim::gather_spi_tx(xfers, tx);
  // A transfer without a receive buffer discards what came back: recorded as 0.
  sim::gather_spi_rx(xfers, rx);
  // A failed call: the first frame's first access, if it has one.
  const auto end = sim::spi_message_frames(xfers, kSpiFrameMax, [&](std::size_t start, std::size_t n) {
    spi_frame(tx + start, rx + start, n, error);
    return error == 0;
  });
  if (end == sim::MessageEnd::TooLong) event("spi message of more than %zu bytes, not decoded", kSpiFrameMax);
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
  if (sim::spi_message_request(request)) {
    const std::size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    if (arg && count > 0) spi_message(static_cast<const spi_ioc_transfer *>(arg), count, r < 0 ? error : 0);
    return;
  }
  if (const char *name = sim::spi_config_request_name(request))
    event("spi-config %s 0x%lX -> %s", name, spi_config_value(request, arg), result_text(r, error).c_str());
  else event("spi ioctl 0x%lX -> %s", request, result_text(r, error).c_str());
}

// One I2C message's register accesses; false after recording a failure.
bool i2c_message(std::uint16_t addr, bool read, const std::uint8_t *buf, std::size_t len, int error) {
  return sim::i2c_message_accesses(read, std::span(buf, len), i2c_pointer, [&](Op op, std::uint8_t reg, std::size_t i) {
    access(Bus::I2c, addr, op, reg, op == Op::Read && error ? 0 : buf[i], error);
    return error == 0;
  });
}

void i2c_ioctl(int fd, unsigned long request, void *arg, long r, int error) {
  if (request == I2C_RDWR && arg) {
    i2c_rdwr_ioctl_data data;
    std::memcpy(&data, arg, sizeof data);
    if (!data.msgs) return;
    for (std::size_t i = 0; i < data.nmsgs && i < sim::kI2cMaxMsgs; ++i) {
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

void after_ioctl(int fd, sim::Bus bus, unsigned long request, void *arg, long r, int error) {
  switch (bus) {
    case Bus::Spi: spi_ioctl(request, arg, r, error); break;
    case Bus::I2c: i2c_ioctl(fd, request, arg, r, error); break;
    case Bus::Chardev: event("chardev ioctl 0x%lX -> %s", request, result_text(r, error).c_str()); break;
  }
}

void after_read(int fd, Bus bus, std::uint8_t *b, size_t count, std::uint8_t reg, ssize_t r, int error) {
  const int e = r < 0 ? error : 0;
  if (!b) {
    event("read on fd %d without a buffer -> %zd", fd, r);
  } else if (bus == Bus::Chardev && count == 2) {
    access(Bus::Chardev, 0, Op::Read, reg, e ? 0 : b[1], e, r > 0 ? long(r) : 0);
  } else if (bus == Bus::I2c) {
    i2c_message(i2c_slave[fd], true, b, r > 0 ? std::size_t(r) : 1, e);
  } else if (bus == Bus::Spi && count <= kSpiFrameMax) {
    static std::uint8_t zeros[kSpiFrameMax];  // half duplex: zeros go out
    spi_frame(zeros, b, r > 0 ? std::size_t(r) : count, e);
  } else {
    event("read of %zu bytes on fd %d -> %zd", count, fd, r);
  }
}

void after_write(int fd, Bus bus, const std::uint8_t *b, size_t count, ssize_t r, int error) {
  const int e = r < 0 ? error : 0;
  if (!b) {
    event("write on fd %d without a buffer -> %zd", fd, r);
  } else if (bus == Bus::Chardev && count == 2) {
    access(Bus::Chardev, 0, Op::Write, b[0], b[1], e, r >= 0 && r != 2 ? long(r) : 0);
  } else if (bus == Bus::I2c) {
    i2c_message(i2c_slave[fd], false, b, count, e);
  } else if (bus == Bus::Spi) {
    spi_frame(b, nullptr, count, e);
  } else {
    event("write of %zu bytes on fd %d -> %zd", count, fd, r);
  }
}

// Every call goes to the next definition first; then it is recorded, with
// errno kept as the call left it.
class Recorder final : public sim::interpose::Handler {
 public:
  int open(Bus bus, const sim::interpose::OpenCall &call) override {
    const int r = call.pass();
    const int error = errno;
    const char *word = rec::bus_word(bus);
    if (r < 0) {
      event("open %s %s fail %s", word, call.path, rec::errno_name(error).c_str());
    } else if (sim::interpose::files().claim(r, bus)) {
      i2c_slave[r] = 0;
      event("open %s %s -> fd %d", word, call.path, r);
    }
    errno = error;
    return r;
  }
  int close(Bus, const sim::interpose::CloseCall &call) override {
    sim::interpose::files().release(call.fd);
    const int r = call.pass();
    const int error = errno;
    event("close fd %d -> %s", call.fd, result_text(r, error).c_str());
    errno = error;
    return r;
  }
  int ioctl(Bus bus, const sim::interpose::IoctlCall &call) override {
    if (!call.can_pass()) return call.pass();
    const int r = call.pass();
    const int error = errno;
    after_ioctl(call.fd, bus, call.request, call.arg, r, error);
    errno = error;
    return r;
  }
  ssize_t read(Bus bus, const sim::interpose::ReadCall &call) override {
    if (!call.can_pass()) return call.pass();
    auto *b = static_cast<std::uint8_t *>(call.buf);
    const std::uint8_t reg = call.count > 0 && b ? b[0] : 0;  // the register, before the call replaces it
    const ssize_t r = call.pass();
    const int error = errno;
    after_read(call.fd, bus, b, call.count, reg, r, error);
    errno = error;
    return r;
  }
  ssize_t write(Bus bus, const sim::interpose::WriteCall &call) override {
    if (!call.can_pass()) return call.pass();
    const ssize_t r = call.pass();
    const int error = errno;
    after_write(call.fd, bus, static_cast<const std::uint8_t *>(call.buf), call.count, r, error);
    errno = error;
    return r;
  }
};

constinit Recorder recorder;  // trivially destroyed: it serves to the end (interpose.h)

__attribute__((constructor)) void start() {
  const char *on = getenv("RC522_REC");
  if (!on || std::strcmp(on, "1") != 0) return;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const char *file = getenv("RC522_REC_FILE");
  const auto paths = sim::interpose::DevicePaths::from_environment(kEnvPrefix);
  if (!file || !sink.open(file)) {
    std::fprintf(stderr, "rc522-sim: cannot write the recording \"%s\": %s\n", file ? file : "", std::strerror(errno));
    _exit(2);
  }
  unsetenv("RC522_REC");
  unsetenv("RC522_REC_FILE");
  sim::interpose::DevicePaths::forget_environment(kEnvPrefix);
  unsetenv("LD_PRELOAD");
  sim::interpose::serve(&recorder, paths);
}

__attribute__((destructor)) void finish() {
  if (!sim::interpose::serving()) return;
  sim::interpose::serve(nullptr, {});
  sink.close();
}

}  // namespace
