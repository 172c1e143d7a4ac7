// The parts every bus shares: the descriptor, errors, held writes, the
// counters, the observer, defaults.
#include "devbus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "rfid_config.h"

namespace devbus {

// Carries the bookkeeping around each register access and leaves the transfer itself to the
// virtual do_ functions of the bus classes. Writes either go straight out or wait in a queue that
// is sent before a read, so the chip sees accesses in the order they were called. An Error from a
// transfer is caught only to tell the observer, then thrown on. The rest maps kinds to names and
// build defaults, and open() turns a BusConfig into the matching bus object.
std::string_view name(BusKind kind) {
  switch (kind) {
    case BusKind::spi: return "spi";
    case BusKind::i2c: return "i2c";
    case BusKind::chardev: return "chardev";
  }
  return "?";
}

std::optional<BusKind> parse_kind(std::string_view text) {
  // Compares against name(), so the two directions cannot disagree; a new kind must be added to
  // this list as well. The match is exact: "SPI" gives nullopt.
  for (BusKind kind : {BusKind::spi, BusKind::i2c, BusKind::chardev})
    if (name(kind) == text) return kind;
  return std::nullopt;
}

Error::Error(std::string path, std::string operation, int error_number)
    : std::runtime_error(path + ": " + operation + ": " + std::strerror(error_number)),
      path_(std::move(path)),
      operation_(std::move(operation)),
      errno_(error_number) {}

Bus::Bus(BusKind kind, std::string path) : kind_(kind), path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  // Throwing here skips ~Bus, so close() is not called on a negative descriptor. A derived
  // constructor that throws later does run ~Bus, which closes the open one.
  if (fd_ < 0) fail("open", errno);
}

Bus::~Bus() { ::close(fd_); }

void Bus::fail(const char *operation, int error_number) const { throw Error(path_, operation, error_number); }

void Bus::notify(bool write, std::uint8_t reg, std::uint8_t value, int error_number) const {
  if (observer_) observer_(Access{kind_, write, reg, value, error_number});
}

std::uint8_t Bus::read(std::uint8_t reg) {
  // The read must see the effect of earlier writes. If sending them throws, the read is neither
  // counted nor tried.
  if (held_count_ > 0) send_held();
  ++accesses_;
  try {
    const std::uint8_t value = do_read(reg);
    notify(false, reg, value, 0);
    return value;
  } catch (const Error &e) {
    notify(false, reg, 0, e.error_number());
    throw;
  }
}

void Bus::write(std::uint8_t reg, std::uint8_t value) {
  if (holding_) {
    // Room is made before storing: with 32 writes held, the 33rd sends those 32 and lands in slot
    // 0. If the send throws, the new write is not queued.
    if (held_count_ == held_.size()) send_held();
    held_[held_count_++] = Write{reg, value};
    return;
  }
  ++accesses_;
  try {
    do_write(reg, value);
    notify(true, reg, value, 0);
  } catch (const Error &e) {
    notify(true, reg, value, e.error_number());
    throw;
  }
}

void Bus::read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values) {
  if (held_count_ > 0) send_held();
  const std::size_t n = std::min(regs.size(), values.size());
  for (std::size_t done = 0; done < n;) {
    // 40 registers go as batches of 16, 16 and 8. When a batch throws, values from earlier batches
    // stay filled in and later batches are not tried.
    const std::size_t count = std::min(n - done, MaxBatchReads);
    accesses_ += count;
    try {
      do_read_many(regs.data() + done, values.data() + done, count);
    } catch (const Error &e) {
      for (std::size_t i = 0; i < count; ++i) notify(false, regs[done + i], 0, e.error_number());
      throw;
    }
    for (std::size_t i = 0; i < count; ++i) notify(false, regs[done + i], values[done + i], 0);
    done += count;
  }
}

void Bus::do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = do_read(regs[i]);
}

void Bus::send_writes() {
  // Cleared before sending, so that after a failed send later writes go straight out instead of
  // being queued.
  holding_ = false;
  if (held_count_ > 0) send_held();
}

void Bus::send_held() {
  const std::size_t n = held_count_;
  // Emptied before the transfer, so a batch that throws is not sent again by the next access. The
  // entries stay in held_ for the observer calls below.
  held_count_ = 0;
  accesses_ += n;
  try {
    do_write_many(held_.data(), n);
  } catch (const Error &e) {
    for (std::size_t i = 0; i < n; ++i) notify(true, held_[i].reg, held_[i].value, e.error_number());
    throw;
  }
  for (std::size_t i = 0; i < n; ++i) notify(true, held_[i].reg, held_[i].value, 0);
}

void Bus::do_write_many(const Write *writes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) do_write(writes[i].reg, writes[i].value);
}

std::string default_device(BusKind kind) {
  switch (kind) {
    case BusKind::spi: return RFID_SPI_DEVICE;
    case BusKind::i2c: return RFID_I2C_DEVICE;
    case BusKind::chardev: return RFID_CHARDEV;
  }
  return {};
}

std::uint16_t default_i2c_address() { return RFID_I2C_ADDRESS; }

SpiSettings default_spi_settings() {
  return SpiSettings{static_cast<std::uint8_t>(RFID_SPI_MODE & 0xFF), RFID_SPI_BITS, RFID_SPI_SPEED_HZ};
}

BusConfig BusConfig::defaults(BusKind kind) {
  BusConfig config;
  config.kind = kind;
  // A new BusConfig starts with the SPI node, so the path has to follow the kind; speed and
  // address keep their build values.
  config.path = default_device(kind);
  return config;
}

std::unique_ptr<Bus> open(const BusConfig &config) {
  switch (config.kind) {
    case BusKind::spi: {
      SpiSettings settings = default_spi_settings();
      settings.speed_hz = config.speed;
      return std::make_unique<SpiBus>(config.path, settings);
    }
    case BusKind::i2c: return std::make_unique<I2cBus>(config.path, config.address);
    case BusKind::chardev: return std::make_unique<ChardevBus>(config.path);
  }
  // Reached only by a value outside the enum. It is a logic_error, so handlers for Error do not
  // catch it.
  throw std::logic_error("devbus::open: unknown bus kind");
}

}  // namespace devbus
