// spidev's requests by name, and the transfers of an SPI message laid end to
// end and back (bus_walk.h).
#include "bus_walk.h"

#include <cstring>

namespace sim {

namespace {

using UserAddress = decltype(spi_ioc_transfer::tx_buf);  // __u64

// spidev carries user pointers as 64-bit integers; the step through uintptr_t brings the value to
// pointer width before the cast, which matters on 32-bit systems.
const void *user_buffer(UserAddress address) { return reinterpret_cast<const void *>(std::uintptr_t(address)); }

// Copies the buffer `field` of each transfer into `run`, zeros where it is absent.
void gather(std::span<const spi_ioc_transfer> xfers, UserAddress spi_ioc_transfer::*field,
            std::span<std::uint8_t> run) {
  std::size_t pos = 0;
  for (const spi_ioc_transfer &x : xfers) {
    // pos never exceeds run.size(), so the subtraction cannot wrap. The first transfer that does
    // not fit ends the copy: with a run of 10 bytes and lengths 4 and 8, bytes 0-3 are filled and
    // bytes 4-9 keep their old content.
    if (x.len > run.size() - pos) return;
    if (x.*field) std::memcpy(run.data() + pos, user_buffer(x.*field), x.len);
    else std::memset(run.data() + pos, 0, x.len);
    pos += x.len;
  }
}

}  // namespace

// SPI_IOC_MESSAGE(n) also gives nullptr, because its number varies with n and no case lists it;
// spi_message_request() recognises it.
const char *spi_config_request_name(unsigned long request) {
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

void gather_spi_tx(std::span<const spi_ioc_transfer> xfers, std::span<std::uint8_t> run) {
  gather(xfers, &spi_ioc_transfer::tx_buf, run);
}

void gather_spi_rx(std::span<const spi_ioc_transfer> xfers, std::span<std::uint8_t> run) {
  gather(xfers, &spi_ioc_transfer::rx_buf, run);
}

void scatter_spi_rx(std::span<const spi_ioc_transfer> xfers, std::span<const std::uint8_t> run) {
  std::size_t pos = 0;
  for (const spi_ioc_transfer &x : xfers) {
    if (x.len > run.size() - pos) return;
    if (x.rx_buf) std::memcpy(reinterpret_cast<void *>(std::uintptr_t(x.rx_buf)), run.data() + pos, x.len);
    // Advances even when rx_buf is absent, so that later transfers still take the bytes at their
    // own offsets: after a send-only transfer of 1 byte, the next one reads from run[1].
    pos += x.len;
  }
}

}  // namespace sim
