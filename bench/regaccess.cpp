// User-space cost of one register access: the program's transport against a
// bare loop that makes the same system call with a ready-made argument.
// Built once per transport (BENCH_BUS_SPI, BENCH_BUS_I2C, BENCH_BUS_DEV) and
// run under callgrind, which counts the instructions executed in user space;
// bench/run.sh divides the inclusive count of each loop function by N.
//
//   regaccess_<bus> N      runs the four loops N times each
//
// No reader is needed.  The transport's handle is /dev/null.  For the ioctl
// transports a seccomp filter makes the kernel answer SPI_IOC_MESSAGE(1) and
// I2C_RDWR on any handle with 0 (success) without running them, so both loops
// take the success path; /dev/null's read returns 0 and its write succeeds,
// which is the character-device transport's success path.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/seccomp.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rc522.h"

#if defined(BENCH_BUS_SPI)
#include "spi.h"
#elif defined(BENCH_BUS_I2C)
#include "i2c-bus.h"
#elif defined(BENCH_BUS_DEV)
#include "i2c.h"
#else
#error "define BENCH_BUS_SPI, BENCH_BUS_I2C or BENCH_BUS_DEV"
#endif

namespace {

constexpr std::uint8_t SPI_READ_BIT = 0x80;
constexpr std::uint16_t RC522_I2C_ADDRESS = 0x28;

volatile unsigned sink;  // keeps the reads' results alive

bool fake_ioctl_success() {
  const unsigned long requests[] = {SPI_IOC_MESSAGE(1), I2C_RDWR};
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(requests[0]), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(requests[1]), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // returns 0 to the caller
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

extern "C" {

// ---- through the transport ----
__attribute__((noinline)) void transport_read_loop(long n) {
  for (long i = 0; i < n; ++i) {
#if defined(BENCH_BUS_SPI)
    sink = spi_read(VersionReg);
#else
    sink = static_cast<unsigned>(i2c_read(VersionReg));
#endif
  }
}

__attribute__((noinline)) void transport_write_loop(long n) {
  for (long i = 0; i < n; ++i) {
#if defined(BENCH_BUS_SPI)
    spi_write(CommandReg, 0x00);
#else
    i2c_write(CommandReg, 0x00);
#endif
  }
}

// ---- the same system call, argument built once ----
__attribute__((noinline)) void bare_read_loop(long n, int handle) {
#if defined(BENCH_BUS_SPI)
  std::uint8_t tx[2] = {static_cast<std::uint8_t>((VersionReg << 1) | SPI_READ_BIT), 0};
  std::uint8_t rx[2] = {0, 0};
  spi_ioc_transfer tr{};
  tr.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  tr.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  tr.len = 2;
  for (long i = 0; i < n; ++i) {
    ioctl(handle, SPI_IOC_MESSAGE(1), &tr);
    sink = rx[1];
  }
#elif defined(BENCH_BUS_I2C)
  std::uint8_t reg = VersionReg, value = 0;
  i2c_msg msgs[2] = {{RC522_I2C_ADDRESS, 0, 1, &reg}, {RC522_I2C_ADDRESS, I2C_M_RD, 1, &value}};
  i2c_rdwr_ioctl_data data{msgs, 2};
  for (long i = 0; i < n; ++i) {
    ioctl(handle, I2C_RDWR, &data);
    sink = value;
  }
#else
  std::uint8_t msg[2] = {VersionReg, 0};
  for (long i = 0; i < n; ++i) {
    if (read(handle, msg, 2) < 0) std::abort();
    sink = msg[1];
  }
#endif
}

__attribute__((noinline)) void bare_write_loop(long n, int handle) {
#if defined(BENCH_BUS_SPI)
  std::uint8_t tx[2] = {static_cast<std::uint8_t>(CommandReg << 1), 0};
  spi_ioc_transfer tr{};
  tr.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  tr.len = 2;
  for (long i = 0; i < n; ++i) ioctl(handle, SPI_IOC_MESSAGE(1), &tr);
#elif defined(BENCH_BUS_I2C)
  std::uint8_t buf[2] = {CommandReg, 0};
  i2c_msg msg = {RC522_I2C_ADDRESS, 0, 2, buf};
  i2c_rdwr_ioctl_data data{&msg, 1};
  for (long i = 0; i < n; ++i) ioctl(handle, I2C_RDWR, &data);
#else
  std::uint8_t msg[2] = {CommandReg, 0};
  for (long i = 0; i < n; ++i) {
    if (write(handle, msg, 2) != 2) std::abort();
  }
#endif
}

}  // extern "C"

int main(int argc, char **argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 0;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s N   (N > 0: accesses per loop)\n", argv[0]);
    return 2;
  }
  const int handle = open("/dev/null", O_RDWR);
  if (handle < 0) {
    std::fprintf(stderr, "%s: cannot open /dev/null: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  if (!fake_ioctl_success()) {
    std::fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
#if defined(BENCH_BUS_SPI)
  spi_fd = handle;
#elif defined(BENCH_BUS_I2C)
  fd = handle;
#else
  i2c_fd = handle;
#endif
  transport_read_loop(n);
  transport_write_loop(n);
  bare_read_loop(n, handle);
  bare_write_loop(n, handle);
  return 0;
}
