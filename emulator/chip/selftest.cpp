// The digital self test: AutoTestReg SelfTest = 1001b, then CalcCRC with
// one 00h byte in the FIFO and the 25-byte internal buffer cleared; when the
// test has run the FIFO holds 64 bytes.  For versions 1.0 (91h) and 2.0 (92h)
// these are the datasheet's reference bytes.
//
// The emulator's own choices (no source gives them):
// - Other versions (clones such as 88h, 12h, B2h): the first byte 00h, as in
//   both reference tables, then a splitmix64 sequence seeded with the version.
//   For B2h the first 26 bytes are 00h, as one user report of such a module
//   shows; the bytes after them are not published, so these are the pattern's.
// - A damaged chip (ChipOptions::self_test_damaged): the version's bytes
//   with bit 4 stuck at 1 from byte 32 on (a broken internal data path); at
//   least one byte of each reference table changes.
// - Run otherwise than described (internal buffer not cleared, other FIFO
//   input): the version's bytes, each XORed with a nonzero byte derived from
//   the buffer and the input, so the result never matches.
#include <algorithm>

#include "chip_model.h"
#include "mix.h"

namespace sim {

namespace {

constexpr std::array<std::uint8_t, kSelfTestBytes> kVersion1 = {
    0x00, 0xC6, 0x37, 0xD5, 0x32, 0xB7, 0x57, 0x5C, 0xC2, 0xD8, 0x7C, 0x4D, 0xD9, 0x70, 0xC7, 0x73,
    0x10, 0xE6, 0xD2, 0xAA, 0x5E, 0xA1, 0x3E, 0x5A, 0x14, 0xAF, 0x30, 0x61, 0xC9, 0x70, 0xDB, 0x2E,
    0x64, 0x22, 0x72, 0xB5, 0xBD, 0x65, 0xF4, 0xEC, 0x22, 0xBC, 0xD3, 0x72, 0x35, 0xCD, 0xAA, 0x41,
    0x1F, 0xA7, 0xF3, 0x53, 0x14, 0xDE, 0x7E, 0x02, 0xD9, 0x0F, 0xB5, 0x5E, 0x25, 0x1D, 0x29, 0x79,
};

constexpr std::array<std::uint8_t, kSelfTestBytes> kVersion2 = {
    0x00, 0xEB, 0x66, 0xBA, 0x57, 0xBF, 0x23, 0x95, 0xD0, 0xE3, 0x0D, 0x3D, 0x27, 0x89, 0x5C, 0xDE,
    0x9D, 0x3B, 0xA7, 0x00, 0x21, 0x5B, 0x89, 0x82, 0x51, 0x3A, 0xEB, 0x02, 0x0C, 0xA5, 0x00, 0x49,
    0x7C, 0x84, 0x4D, 0xB3, 0xCC, 0xD2, 0x1B, 0x81, 0x5D, 0x48, 0x76, 0xD5, 0x71, 0x61, 0x21, 0xA9,
    0x86, 0x96, 0x83, 0x38, 0xCF, 0x9D, 0x5B, 0x6D, 0xDC, 0x15, 0xBA, 0x3E, 0x7D, 0x95, 0x3B, 0x2F,
};

constexpr std::uint8_t kVersion1Reg = 0x91;
constexpr std::uint8_t kVersion2Reg = 0x92;
constexpr std::uint8_t kCloneB2Reg = 0xB2;
constexpr std::size_t kCloneB2LeadingZeros = 26;
constexpr std::uint64_t kCloneSeed = 0x5E1F7E5700000000ull;  // | version
constexpr std::size_t kDamagedFrom = 32;
constexpr std::uint8_t kDamagedStuckBit = 0x10;

}  // namespace

std::array<std::uint8_t, kSelfTestBytes> self_test_result(std::uint8_t version, bool damaged) {
  std::array<std::uint8_t, kSelfTestBytes> out{};
  if (version == kVersion1Reg) {
    out = kVersion1;
  } else if (version == kVersion2Reg) {
    out = kVersion2;
  } else {
    std::uint64_t state = kCloneSeed | version;
    const std::size_t zeros = version == kCloneB2Reg ? kCloneB2LeadingZeros : 1;
    for (std::size_t i = zeros; i < out.size(); ++i) out[i] = std::uint8_t(splitmix64(state));
  }
  if (damaged)
    for (std::size_t i = kDamagedFrom; i < out.size(); ++i) out[i] = std::uint8_t(out[i] | kDamagedStuckBit);
  return out;
}

// CalcCRC in self-test mode: the FIFO input is taken (never fed to the CRC
// unit) and the result follows kSelfTestUs later.
void ChipModel::self_test_input(double now) {
  if (self_test_ran_) return;  // done: later bytes stay in the FIFO
  if (fifo_.empty()) return;
  while (!fifo_.empty()) {
    self_test_input_.push_back(fifo_.pop());
  }
  fifo_changed();
  if (phase_ != Phase::SelfTest) {
    phase_ = Phase::SelfTest;
    self_test_end_us_ = now + kSelfTestUs;
  }
}

void ChipModel::finish_self_test() {
  phase_ = Phase::None;
  self_test_ran_ = true;
  std::array<std::uint8_t, kSelfTestBytes> bytes = self_test_result(options_.version, options_.self_test_damaged);
  const bool as_described =
      self_test_input_.size() == 1 && self_test_input_[0] == 0x00 &&
      std::all_of(std::begin(internal_buffer_), std::end(internal_buffer_), [](std::uint8_t b) { return b == 0; });
  if (!as_described) {
    std::uint64_t state = 0;
    for (std::uint8_t b : internal_buffer_) state = state * 0x100000001B3ull ^ b;
    for (std::uint8_t b : self_test_input_) state = state * 0x100000001B3ull ^ b;
    for (std::uint8_t &b : bytes) b ^= std::uint8_t(splitmix64(state) | 0x01);
  }
  for (std::uint8_t b : bytes) fifo_push(b);
  self_test_input_.clear();
  crc_ready_ = true;
  div_irq_ |= rc::CRCIRq;
}

}  // namespace sim
