// A client of a device node for the recorder's pass-through test: makes the
// character device's register accesses, and a call that node does not take,
// on the path it is given, and prints every result.  Run on a regular file,
// the calls reach the kernel: a write stores its bytes, a read returns them,
// an SPI ioctl fails (ENOTTY; ENOSYS under qemu-user).
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDWR);
  std::printf("open: %s\n", fd >= 0 ? "ok" : std::strerror(errno));
  if (fd < 0) return 1;
  const unsigned char soft_reset[2] = {0x01, 0x0F};  // CommandReg <- SoftReset
  std::printf("write: %zd\n", write(fd, soft_reset, sizeof soft_reset));
  std::printf("lseek: %ld\n", long(lseek(fd, 0, SEEK_SET)));
  unsigned char msg[2] = {0x01, 0x00};
  const ssize_t r = read(fd, msg, sizeof msg);
  std::printf("read: %zd, bytes %02x %02x\n", r, unsigned(msg[0]), unsigned(msg[1]));
  spi_ioc_transfer x{};
  const int e = ioctl(fd, SPI_IOC_MESSAGE(1), &x);
  std::printf("ioctl: %d %s\n", e, e < 0 ? strerrorname_np(errno) : "");
  std::printf("close: %d\n", close(fd));
  return 0;
}
