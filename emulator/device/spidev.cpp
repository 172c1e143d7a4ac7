// spidev front-end.  The MFRC522 SPI frame: the first byte is an address
// byte (bit 7 = read, bits 6-1 = register, bit 0 = 0).  In a write frame every
// following byte goes to that one register; in a read frame every byte on MOSI
// but the last is the address of the register whose value comes back on MISO
// during the next byte.  Chip select stays asserted over all transfers of a
// message unless a transfer sets cs_change.
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "frontends.h"
#include "trace.h"

namespace sim {

namespace {

bool bpw_valid(unsigned bits) { return bits >= 1 && bits <= 32 && (kSpiControllerBpwMask >> (bits - 1)) & 1u; }

// One chip-select assertion.
long frame(Session &s, const std::uint8_t *tx, std::uint8_t *rx, std::size_t n) {
  if (n == 0) return 0;
  if (!s.begin_access(Bus::Spi)) {
    trace("spi: access %ld fails (EIO)", s.access_count());
    return -EIO;
  }
  rx[0] = 0x00;
  const std::uint8_t reg = (tx[0] >> 1) & 0x3F;
  if (tx[0] & 0x80) {
    for (std::size_t i = 1; i < n; ++i) rx[i] = s.read((tx[i - 1] >> 1) & 0x3F);
  } else {
    for (std::size_t i = 1; i < n; ++i) {
      s.write(reg, tx[i]);
      rx[i] = 0x00;
    }
  }
  return 0;
}

long message(Session &s, SpiDevice &dev, const spi_ioc_transfer *xfers, std::size_t count) {
  std::uint8_t *const tx = dev.tx.data();
  std::uint8_t *const rx = dev.rx.data();
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += xfers[i].len;
    if (total > kSpidevBufsiz) return -EMSGSIZE;
    const unsigned bits = xfers[i].bits_per_word ? xfers[i].bits_per_word : dev.bits;
    if (!bpw_valid(bits)) return -EINVAL;
  }
  std::size_t pos = 0;
  std::size_t start = 0;  // first byte of the current chip-select frame
  for (std::size_t i = 0; i < count; ++i) {
    const spi_ioc_transfer &x = xfers[i];
    if (x.tx_buf)
      std::memcpy(tx + pos, reinterpret_cast<const void *>(std::uintptr_t(x.tx_buf)), x.len);
    else
      std::memset(tx + pos, 0, x.len);
    pos += x.len;
    if (x.cs_change || i + 1 == count) {
      if (long r = frame(s, tx + start, rx + start, pos - start); r < 0) return r;
      start = pos;
    }
  }
  pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (xfers[i].rx_buf)
      std::memcpy(reinterpret_cast<void *>(std::uintptr_t(xfers[i].rx_buf)), rx + pos, xfers[i].len);
    pos += xfers[i].len;
  }
  return long(total);
}

const char *request_name(unsigned long request) {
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
    default: return "SPI_IOC_?";
  }
}

template <typename T>
T get(void *arg) {
  T v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}
template <typename T>
void put(void *arg, T v) {
  std::memcpy(arg, &v, sizeof v);
}

}  // namespace

ssize_t spidev_read(Session &s, SpiDevice &dev, void *buf, std::size_t count) {
  if (count > kSpidevBufsiz) return -EMSGSIZE;
  spi_ioc_transfer x{};
  x.rx_buf = std::uintptr_t(buf);
  x.len = std::uint32_t(count);
  return message(s, dev, &x, 1);
}

ssize_t spidev_write(Session &s, SpiDevice &dev, const void *buf, std::size_t count) {
  if (count > kSpidevBufsiz) return -EMSGSIZE;
  spi_ioc_transfer x{};
  x.tx_buf = std::uintptr_t(buf);
  x.len = std::uint32_t(count);
  return message(s, dev, &x, 1);
}

long spidev_ioctl(Session &s, SpiDevice &dev, unsigned long request, void *arg) {
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
  if (_IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
    const std::size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
    if (size == 0) return 0;
    if (!arg) return -EFAULT;
    return message(s, dev, static_cast<const spi_ioc_transfer *>(arg), size / sizeof(spi_ioc_transfer));
  }
  const bool config = request == SPI_IOC_WR_MODE || request == SPI_IOC_RD_MODE ||
                      request == SPI_IOC_WR_MODE32 || request == SPI_IOC_RD_MODE32 ||
                      request == SPI_IOC_WR_LSB_FIRST || request == SPI_IOC_RD_LSB_FIRST ||
                      request == SPI_IOC_WR_BITS_PER_WORD || request == SPI_IOC_RD_BITS_PER_WORD ||
                      request == SPI_IOC_WR_MAX_SPEED_HZ || request == SPI_IOC_RD_MAX_SPEED_HZ;
  if (!config) return -ENOTTY;
  if (!arg) return -EFAULT;
  if (!s.begin_spi_config()) {
    trace("spi: %s fails (EIO)", request_name(request));
    return -EIO;
  }
  switch (request) {
    case SPI_IOC_RD_MODE: put<std::uint8_t>(arg, std::uint8_t(dev.mode)); break;
    case SPI_IOC_RD_MODE32: put<std::uint32_t>(arg, dev.mode); break;
    case SPI_IOC_RD_LSB_FIRST: put<std::uint8_t>(arg, (dev.mode & SPI_LSB_FIRST) ? 1 : 0); break;
    case SPI_IOC_RD_BITS_PER_WORD: put<std::uint8_t>(arg, dev.bits); break;
    case SPI_IOC_RD_MAX_SPEED_HZ: put<std::uint32_t>(arg, dev.speed_hz); break;
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32: {
      const std::uint32_t m = request == SPI_IOC_WR_MODE ? get<std::uint8_t>(arg) : get<std::uint32_t>(arg);
      if (m & ~kSpiControllerModeBits) return -EINVAL;  // spi_setup: unsupported mode bits
      dev.mode = m;
      break;
    }
    case SPI_IOC_WR_LSB_FIRST:
      if (get<std::uint8_t>(arg)) return -EINVAL;  // the controller sends MSB first only
      break;
    case SPI_IOC_WR_BITS_PER_WORD: {
      unsigned bits = get<std::uint8_t>(arg);
      if (bits == 0) bits = 8;  // spi_setup's default
      if (!bpw_valid(bits)) return -EINVAL;
      dev.bits = std::uint8_t(bits);
      break;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
      const std::uint32_t hz = get<std::uint32_t>(arg);
      if (hz == 0) return -EINVAL;
      dev.speed_hz = hz;
      break;
    }
    default: return -ENOTTY;  // not reached: config holds exactly the requests above
  }
  trace("spi: %s: mode 0x%X, %u bits per word, %u Hz", request_name(request), unsigned(dev.mode),
        unsigned(dev.bits), unsigned(dev.speed_hz));
  return 0;
}

}  // namespace sim
