// spidev front-end: the chip-select frames of a message and their register
// accesses as bus_walk.h lays them out, answered by the emulated chip.
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "bus_walk.h"
#include "frontends.h"
#include "trace.h"

namespace sim {

namespace {

// Bit n-1 of the mask stands for n bits per word, so 8 tests bit 7. The range check comes first to
// keep the shift between 0 and 31.
bool bpw_valid(unsigned bits) { return bits >= 1 && bits <= 32 && (kSpiControllerBpwMask >> (bits - 1)) & 1u; }

// One chip-select assertion.
long frame(Session &s, const std::uint8_t *tx, std::uint8_t *rx, std::size_t n) {
  // An empty frame is not an access: it costs no time and does not shift the numbers that failing
  // accesses are matched against.
  if (n == 0) return 0;
  if (!s.begin_access(Bus::Spi)) {
    trace("spi: access %ld fails (EIO)", s.access_count());
    return -EIO;
  }
  // The host is still sending its first byte here, so the chip has nothing to answer yet.
  rx[0] = 0x00;
  spi_frame_accesses(std::span(tx, n), [&](Op op, std::uint8_t reg, std::size_t i) {
    if (op == Op::Read) {
      rx[i] = s.read(reg);
    } else {
      s.write(reg, tx[i]);
      rx[i] = 0x00;
    }
    return true;
  });
  return 0;
}

long message(Session &s, SpiDevice &dev, const spi_ioc_transfer *xfers, std::size_t count) {
  std::uint8_t *const tx = dev.tx.data();
  std::uint8_t *const rx = dev.rx.data();
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += xfers[i].len;
    // The running sum is checked, so transfers that fit singly can still be refused together. This
    // loop finishes before any register is touched.
    if (total > kSpidevBufsiz) return -EMSGSIZE;
    const unsigned bits = xfers[i].bits_per_word ? xfers[i].bits_per_word : dev.bits;
    if (!bpw_valid(bits)) return -EINVAL;
  }
  const std::span all(xfers, count);
  gather_spi_tx(all, dev.tx);
  long r = 0;
  spi_message_frames(all, kSpidevBufsiz, [&](std::size_t start, std::size_t n) {
    r = frame(s, tx + start, rx + start, n);
    return r >= 0;
  });
  // A failed frame fails the whole message and the caller's receive buffers are not filled, but
  // registers written by earlier frames keep their new values.
  if (r < 0) return r;
  scatter_spi_rx(all, dev.rx);
  return long(total);
}

const char *request_name(unsigned long request) {
  const char *name = spi_config_request_name(request);
  // The fallback keeps a null pointer out of the trace's %s.
  return name ? name : "SPI_IOC_?";
}

// Copies bytes because the ioctl argument is untyped and may not be aligned for T. T must match
// the width the request defines, or the copy runs past the caller's variable.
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
  // Checked before len narrows the count to 32 bits, where 2^32 + 1 would turn into 1.
  if (count > kSpidevBufsiz) return -EMSGSIZE;
  spi_ioc_transfer x{};
  x.rx_buf = std::uintptr_t(buf);
  x.len = std::uint32_t(count);
  return message(s, dev, &x, 1);
}

ssize_t spidev_write(Session &s, SpiDevice &dev, const void *buf, std::size_t count) {
  if (count > kSpidevBufsiz) return -EMSGSIZE;
  // Fields left at zero include bits_per_word, so message() falls back to dev.bits.
  spi_ioc_transfer x{};
  x.tx_buf = std::uintptr_t(buf);
  x.len = std::uint32_t(count);
  return message(s, dev, &x, 1);
}

long spidev_ioctl(Session &s, SpiDevice &dev, unsigned long request, void *arg) {
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return -ENOTTY;
  if (spi_message_request(request)) {
    const std::size_t size = _IOC_SIZE(request);
    // The request encodes the byte size of the transfer array: with 32-byte transfers, 64 means
    // two.
    if (size % sizeof(spi_ioc_transfer) != 0) return -EINVAL;
    if (size == 0) return 0;
    if (!arg) return -EFAULT;
    return message(s, dev, static_cast<const spi_ioc_transfer *>(arg), size / sizeof(spi_ioc_transfer));
  }
  const bool config = spi_config_request_name(request) != nullptr;
  if (!config) return -ENOTTY;
  if (!arg) return -EFAULT;
  // Unknown requests and null arguments have been refused by now, so they do not use up a request
  // number of the scenario.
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
      // Returns before the assignment, so a refused mode leaves the old one in force.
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
  // Reached only on success; the settings shown are those after the request.
  trace("spi: %s: mode 0x%X, %u bits per word, %u Hz", request_name(request), unsigned(dev.mode), unsigned(dev.bits),
        unsigned(dev.speed_hz));
  return 0;
}

}  // namespace sim
