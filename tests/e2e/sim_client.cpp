// A client of the emulated devices that makes the calls the five programs do
// not: each argument is one operation, each prints one line with its result.
//   open PATH | close | spi-wr-mode V | spi-rd-mode | spi-wr-bits V | spi-rd-bits
//   spi-wr-speed V | spi-rd-speed | spi-xfer HEX | i2c-rdwr ADDR REG | i2c-write ADDR REG VALUE
//   i2c-slave ADDR | i2c-funcs | read N | write HEX | pause US | print TEXT | child-env
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The one device that the operations share. Before an open it is -1, so calls on it fail with
// EBADF.
int fd = -1;

const char *errname(int e) {
  switch (e) {
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case EREMOTEIO: return "EREMOTEIO";
    case ENOTTY: return "ENOTTY";
    case EBADF: return "EBADF";
    default: return "E?";
  }
}

// Reads errno, so it has to follow the failed call directly, with no other library call in
// between.
void result(long r) {
  if (r < 0) std::printf("-1 %s\n", errname(errno));
  else std::printf("%ld\n", r);
}

// Takes two digits at a time and drops an odd last one: "93702" gives 93 70.
std::vector<std::uint8_t> bytes(const char *hex) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    v.push_back(std::uint8_t(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  return v;
}

void print_bytes(const std::uint8_t *b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::printf("%02X", b[i]);
  std::printf("\n");
}

// Base 0 accepts 0x26 as well as 38, but a leading zero means octal: 010 is 8. Text without a
// number gives 0.
long num(const char *s) { return std::strtol(s, nullptr, 0); }

}  // namespace

// Operations run in order within one process, so the descriptor and its settings carry over from
// one to the next. A failed call is printed and the run goes on, still ending with exit status 0.
int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    // Advances the loop's own index, so an operand is not taken as the next operation. A missing
    // operand becomes an empty string, which num turns into 0 and bytes into an empty vector.
    auto arg = [&]() { return i + 1 < argc ? argv[++i] : const_cast<char *>(""); };
    if (op == "open") {
      fd = open(arg(), O_RDWR);
      // Prints 0 instead of the descriptor number, which would depend on what else the process has
      // open.
      result(fd < 0 ? -1 : 0);
    } else if (op == "close") {
      result(close(fd));
    } else if (op == "spi-wr-mode") {
      std::uint8_t v = std::uint8_t(num(arg()));
      result(ioctl(fd, SPI_IOC_WR_MODE, &v));
    } else if (op == "spi-rd-mode" || op == "spi-rd-bits") {
      // Preset to a recognisable value, so a call that succeeds without storing anything shows up
      // as 170.
      std::uint8_t v = 0xAA;
      const long r = ioctl(fd, op == "spi-rd-mode" ? SPI_IOC_RD_MODE : SPI_IOC_RD_BITS_PER_WORD, &v);
      if (r < 0) result(r);
      else std::printf("%u\n", v);
    } else if (op == "spi-wr-bits") {
      std::uint8_t v = std::uint8_t(num(arg()));
      result(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &v));
    } else if (op == "spi-wr-speed") {
      std::uint32_t v = std::uint32_t(num(arg()));
      result(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &v));
    } else if (op == "spi-rd-speed") {
      std::uint32_t v = 0;
      const long r = ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &v);
      if (r < 0) result(r);
      else std::printf("%u\n", v);
    } else if (op == "spi-xfer") {
      // rx is as long as tx because SPI clocks one byte in for each byte out. The EE filling
      // reveals bytes the transfer left unwritten.
      std::vector<std::uint8_t> tx = bytes(arg()), rx(tx.size(), 0xEE);
      spi_ioc_transfer x{};
      // spidev carries buffer addresses as 64-bit integers, hence the casts from pointers.
      x.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
      x.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
      x.len = std::uint32_t(tx.size());
      const long r = ioctl(fd, SPI_IOC_MESSAGE(1), &x);
      if (r < 0) result(r);
      else print_bytes(rx.data(), rx.size());
    } else if (op == "i2c-rdwr") {
      const std::uint16_t addr = std::uint16_t(num(arg()));
      std::uint8_t reg = std::uint8_t(num(arg())), value = 0xEE;
      // Both messages go in one call, so the register write and the read are joined by a repeated
      // start with no stop between them. On success the call returns the number of messages, so a
      // value of 1F prints as "2 1F".
      i2c_msg m[2] = {{addr, 0, 1, &reg}, {addr, I2C_M_RD, 1, &value}};
      i2c_rdwr_ioctl_data d{m, 2};
      const long r = ioctl(fd, I2C_RDWR, &d);
      if (r < 0) result(r);
      else std::printf("%ld %02X\n", r, value);
    } else if (op == "i2c-write") {
      const std::uint16_t addr = std::uint16_t(num(arg()));
      std::uint8_t buf[2];
      // The operands are fetched in separate statements because each arg() moves the index;
      // register comes first, then value.
      buf[0] = std::uint8_t(num(arg()));
      buf[1] = std::uint8_t(num(arg()));
      i2c_msg m = {addr, 0, 2, buf};
      i2c_rdwr_ioctl_data d{&m, 1};
      result(ioctl(fd, I2C_RDWR, &d));
    } else if (op == "i2c-slave") {
      // I2C_SLAVE takes the address itself as its argument, not a pointer to it.
      result(ioctl(fd, I2C_SLAVE, num(arg())));
    } else if (op == "i2c-funcs") {
      unsigned long f = 0;
      const long r = ioctl(fd, I2C_FUNCS, &f);
      if (r < 0) result(r);
      else std::printf("%s\n", (f & I2C_FUNC_I2C) ? "I2C" : "no I2C");
    } else if (op == "read") {
      // Character device: {register, 0} in, the value in byte 1.
      const std::size_t n = std::size_t(num(arg()));
      // At least one byte is allocated, so storing the register stays in bounds when the count is
      // 0.
      std::vector<std::uint8_t> b(n > 0 ? n : 1, 0);
      // The register is a second operand, after the count. With a count of 1 there is no byte 1,
      // so byte 0 is printed.
      b[0] = std::uint8_t(num(arg()));
      const long r = read(fd, b.data(), n);
      if (r < 0) result(r);
      else std::printf("%ld %02X\n", r, n > 1 ? b[1] : b[0]);
    } else if (op == "write") {
      std::vector<std::uint8_t> b = bytes(arg());
      result(write(fd, b.data(), b.size()));
    } else if (op == "pause") {
      result(usleep(useconds_t(num(arg()))));
    } else if (op == "print") {
      std::printf("%s\n", arg());
    } else if (op == "child-env") {
      // The shell writes to the same standard output directly; lines still buffered here would
      // otherwise appear after its line.
      std::fflush(stdout);
      // The shell expands the variables, so this shows the environment a child inherits. An empty
      // variable prints like an unset one, and a line with the result of system follows.
      result(system("echo \"${LD_PRELOAD:-no LD_PRELOAD} ${RC522_SIM:-no RC522_SIM}\""));
    } else {
      std::printf("unknown operation %s\n", op.c_str());
      // Stops at once, but the operations before this one have already taken effect and printed
      // their lines.
      return 2;
    }
  }
  return 0;
}
