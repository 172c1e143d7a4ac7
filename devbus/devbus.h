// Run-time bus for our own tools: the MFRC522's register accesses over
// spidev, i2c-dev or a kernel driver's character device, chosen while the
// program runs.
//
// The five programs bind the driver to one transport when they are linked
// (transport/), and that is right for them.  Those transports cannot serve a
// tool that picks its bus at run time and must say what went wrong: their
// behaviour is fixed (they print fixed texts, hide errno, fall back to a value
// such as 0 or FEh after a failed read) and two of them export the same
// names (i2c_read/i2c_write), so one program cannot link them side by side.
// This library is the second way down to the kernel, for tools only: every
// failure is an devbus::Error naming the path, the operation and errno, and
// nothing is printed.
//
// A program that links rc522_devbus gets rc522_bus_read/rc522_bus_write
// (rc522_bus.h), which go to the bus bound with devbus::Binding, so the
// driver's functions (ReadRawRC, PcdRequest, ...) run on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace devbus {

enum class BusKind { spi, i2c, chardev };

std::string_view name(BusKind kind);  // "spi", "i2c", "chardev"
// The kind for one of those names; nothing for any other text.
std::optional<BusKind> parse_kind(std::string_view name);

// A failed system call on a bus: what() reads "PATH: OPERATION: strerror".
class Error : public std::runtime_error {
 public:
  Error(std::string path, std::string operation, int error_number);
  const std::string &path() const { return path_; }
  const std::string &operation() const { return operation_; }
  int error_number() const { return errno_; }

 private:
  std::string path_;
  std::string operation_;
  int errno_;
};

// One register access as the observer sees it.  error_number is 0 for an
// access that succeeded (value: read or written), else the errno of the
// failure (value: 0 for a read, the value meant for a write); the observer
// is called before the Error is thrown.
struct Access {
  BusKind bus;
  bool write;
  std::uint8_t reg;
  std::uint8_t value;
  int error_number;
};
using Observer = std::function<void(const Access &)>;

// An open bus to one chip.  Not copyable; the descriptor closes with it.
class Bus {
 public:
  virtual ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  std::uint8_t read(std::uint8_t reg);
  void write(std::uint8_t reg, std::uint8_t value);
  // Reads regs[i] into values[i] (as many as the shorter span holds), as few
  // system calls as the bus allows: SPI one SPI_IOC_MESSAGE(n) of read
  // frames, I2C one I2C_RDWR of a register and a read message each (up to
  // MaxBatchReads registers a call: 32 messages of the kernel's 42), the
  // character device one read() each.  Held writes go first.
  static constexpr std::size_t MaxBatchReads = 16;
  void read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values);

  // Held writes: from hold_writes() on, write() only queues the access;
  // send_writes() sends the queue in order and ends the holding.  SPI sends
  // it as one SPI_IOC_MESSAGE(n), each write its own chip-select frame; I2C
  // as one I2C_RDWR of n messages (at most MaxHeldWrites, the kernel's limit
  // being 42); the character device one write() each, as always.  A read, or
  // a full queue, sends the queue first.  A failure throws for the whole
  // batch (the observer sees each write of it fail); writes before the
  // failing one may have reached the chip.  Writes still held when the bus
  // closes are dropped.
  static constexpr std::size_t MaxHeldWrites = 32;
  void hold_writes() { holding_ = true; }
  void send_writes();

  // Register accesses (a held write counts when it is sent) and the system
  // calls that carried them, since the bus was opened.  Plain counters: a
  // Bus belongs to one thread.
  std::uint64_t accesses() const { return accesses_; }
  std::uint64_t system_calls() const { return system_calls_; }

  // Called for every access from now on; an empty function removes it.
  void set_observer(Observer observer) { observer_ = std::move(observer); }

  BusKind kind() const { return kind_; }
  const std::string &path() const { return path_; }

 protected:
  struct Write {
    std::uint8_t reg, value;
  };
  // Opens path read-write (close-on-exec); throws Error(path, "open", errno).
  Bus(BusKind kind, std::string path);
  int fd() const { return fd_; }
  [[noreturn]] void fail(const char *operation, int error_number) const;
  void count_system_calls(std::uint64_t n) { system_calls_ += n; }

 private:
  // Each returns after its system calls, counted with count_system_calls().
  virtual std::uint8_t do_read(std::uint8_t reg) = 0;
  virtual void do_write(std::uint8_t reg, std::uint8_t value) = 0;
  // Several writes in order; the default makes one do_write each.
  virtual void do_write_many(const Write *writes, std::size_t count);
  // Several reads in order (count <= MaxBatchReads); the default makes one do_read each.
  virtual void do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count);
  void notify(bool write, std::uint8_t reg, std::uint8_t value, int error_number) const;
  void send_held();

  BusKind kind_;
  std::string path_;
  int fd_;
  Observer observer_;
  bool holding_ = false;
  std::size_t held_count_ = 0;
  std::array<Write, MaxHeldWrites> held_{};
  std::uint64_t accesses_ = 0;
  std::uint64_t system_calls_ = 0;
};

struct SpiSettings {
  std::uint8_t mode = 0;       // SPI_MODE_0..3 (the low byte of the mode)
  std::uint8_t bits = 8;       // bits per word
  std::uint32_t speed_hz = 0;  // maximum clock
  bool operator==(const SpiSettings &) const = default;
};

// spidev: opens the node, sets mode, word size and speed and reads each back
// (Error operations "SPI_IOC_WR_MODE", "SPI_IOC_RD_MODE", ...).  Each
// register access is one SPI_IOC_MESSAGE(1) of two bytes: the address byte
// (bit 7 read, bits 6-1 register, bit 0 zero), then the value (write) or
// 00h while the chip shifts the value out (read).  Held writes go as one
// SPI_IOC_MESSAGE(n) of such transfers, cs_change set on all but the last
// so that the chip sees each as its own frame.
class SpiBus final : public Bus {
 public:
  SpiBus(std::string path, const SpiSettings &wanted);
  const SpiSettings &wanted() const { return wanted_; }
  const SpiSettings &actual() const { return actual_; }  // as spidev reports it back

 private:
  std::uint8_t do_read(std::uint8_t reg) override;
  void do_write(std::uint8_t reg, std::uint8_t value) override;
  void do_write_many(const Write *writes, std::size_t count) override;
  void do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count) override;
  int transfer(const std::uint8_t *tx, std::uint8_t *rx);
  SpiSettings wanted_;
  SpiSettings actual_;
};

// i2c-dev: opens the node and sets the slave address (I2C_SLAVE; EBUSY when
// a kernel driver holds that address).  A read is one I2C_RDWR of two
// messages (the register number, then one byte read after a repeated
// start), a write one message of register number and value; held writes
// one I2C_RDWR of such messages.  A chip that does not acknowledge gives
// ENXIO (EREMOTEIO on some adapters).
class I2cBus final : public Bus {
 public:
  I2cBus(std::string path, std::uint16_t address);
  std::uint16_t address() const { return address_; }

 private:
  std::uint8_t do_read(std::uint8_t reg) override;
  void do_write(std::uint8_t reg, std::uint8_t value) override;
  void do_write_many(const Write *writes, std::size_t count) override;
  void do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count) override;
  std::uint16_t address_;
};

// The kernel driver's character device: a read hands it {register, 0} and
// gets the value back in byte 1, a write hands it {register, value}.
class ChardevBus final : public Bus {
 public:
  explicit ChardevBus(std::string path);

 private:
  std::uint8_t do_read(std::uint8_t reg) override;
  void do_write(std::uint8_t reg, std::uint8_t value) override;
};

// The build's settings (rfid_config.h): the programs' device paths, I2C
// address and SPI settings.
std::string default_device(BusKind kind);
std::uint16_t default_i2c_address();
SpiSettings default_spi_settings();

// One reader's bus as a tool describes it: the kind, the device node, the
// SPI clock (spi only) and the I2C address (i2c only).  A default BusConfig is
// the build's SPI reader; defaults(kind) gives the build's node for a kind.
struct BusConfig {
  BusKind kind = BusKind::spi;
  std::string path = default_device(BusKind::spi);
  std::uint32_t speed = default_spi_settings().speed_hz;
  std::uint16_t address = default_i2c_address();

  static BusConfig defaults(BusKind kind);
};

// Opens the bus that config describes (SPI: the build's mode and word size with
// config.speed).  Throws Error as the bus's constructor does.
std::unique_ptr<Bus> open(const BusConfig &config);

// While a Binding lives, rc522_bus_read/rc522_bus_write on this thread go to
// its bus; the binding before it comes back when it ends.  Without one they
// throw std::logic_error.
class Binding {
 public:
  explicit Binding(Bus &bus);
  ~Binding();
  Binding(const Binding &) = delete;
  Binding &operator=(const Binding &) = delete;

 private:
  Bus *previous_;
};

Bus *bound();  // the bus of this thread's innermost Binding, or nullptr

}  // namespace devbus
