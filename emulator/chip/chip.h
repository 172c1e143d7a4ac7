// Emulated MFRC522: register core, FIFO, command engine, timer, CRC
// coprocessor, digital self test and RF front-end, driven by register
// accesses at given virtual times.  Cards are reached through a Field
// (emulator/common/air.h).
//
// What the device layer calls:
//   Chip(field, options)            a chip just powered up (every register at its reset value)
//   read(reg, now) / write(...)     one register access by the host
//   power_on_reset(now)             the supply or NRSTPD came back ("chip resets at", "chip back at"):
//                                   every register to its reset value, FIFO empty, timer stopped,
//                                   internal buffer cleared, antenna drivers off (the field goes off,
//                                   so every card powers down); clears a crypto fault.  Call it also
//                                   when the chip is unplugged: its field is gone at once.
//   set_crypto_fault(fault, now)    MFCrypto1On is set and the host cannot clear it (CryptoFault)
//   ChipOptions::version            VersionReg: 91h, 92h genuine; 88h, 12h, B2h clones; anything else
//   ChipOptions::self_test_damaged  a genuine version whose self test gives other bytes than the reference
// Everything else of the chip is reached through its registers, as on a board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "air.h"

namespace sim {

struct ChipOptions {
  std::uint8_t version = 0x92;     // VersionReg: 0x91 v1.0, 0x92 v2.0, clones 0x88, 0x12, 0xB2 ...
  bool self_test_damaged = false;  // the digital self test differs from the reference bytes
};

// "The crypto unit stays on": MFCrypto1On reads 1, frames go out enciphered
// under a session no card shares (so no card understands them and answers
// arrive as garbage), and writing 0 to Status2Reg changes nothing.
enum class CryptoFault {
  None,            // normal: MFCrypto1On follows MFAuthent and the host's writes
  UntilSoftReset,  // a SoftReset (or a power-on reset) ends the fault
  UntilPowerOn,    // only a power-on reset ends it
};

class ChipModel;  // defined in emulator/chip

class Chip {
 public:
  Chip(Field &field, const ChipOptions &options);
  ~Chip();
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  // One register access by the host at virtual time now_us (non-decreasing).
  std::uint8_t read(std::uint8_t reg, double now_us);
  void write(std::uint8_t reg, std::uint8_t value, double now_us);

  // Power-on reset at now_us (see the list above).
  void power_on_reset(double now_us);
  // Starts (or with CryptoFault::None ends) the crypto-unit fault at now_us.
  void set_crypto_fault(CryptoFault fault, double now_us);

 private:
  std::unique_ptr<ChipModel> model_;
};

// The 64 bytes the digital self test leaves in the FIFO when run as the
// datasheet describes (internal buffer cleared, one 00h byte in the FIFO),
// for a chip of this VersionReg value.  91h and 92h give the datasheet's
// reference bytes; every other version gives the emulator's own pattern
// (see selftest.cpp); `damaged` changes the result of any version.
constexpr std::size_t kSelfTestBytes = 64;
std::array<std::uint8_t, kSelfTestBytes> self_test_result(std::uint8_t version, bool damaged);

}  // namespace sim
