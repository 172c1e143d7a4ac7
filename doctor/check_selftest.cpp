// Check 4, the chip's digital self test, run as the data sheet describes:
// SoftReset, clear the internal buffer (25 zero bytes through Mem),
// AutoTestReg 09h, one 00h into the FIFO, CalcCRC; the 64 result bytes then
// stand in the FIFO and are held against the data sheet's reference bytes of
// the chip's version.
#include <algorithm>

#include "context.h"
#include "rc522.h"

namespace doctor {

namespace {

constexpr std::uint8_t SelfTestEnable = 0x09;  // AutoTestReg SelfTest = 1001b
constexpr std::size_t InternalBufferSize = 25;
constexpr std::size_t SelfTestBytes = 64;
constexpr int SelfTestPolls = 50;  // FIFOLevelReg looks, 1 ms apart, until 64 bytes
constexpr unsigned SelfTestPollUs = 1000;

// Data sheet reference bytes of the digital self test.
constexpr std::uint8_t SelfTestV1[SelfTestBytes] = {
    0x00, 0xC6, 0x37, 0xD5, 0x32, 0xB7, 0x57, 0x5C, 0xC2, 0xD8, 0x7C, 0x4D, 0xD9, 0x70, 0xC7, 0x73,
    0x10, 0xE6, 0xD2, 0xAA, 0x5E, 0xA1, 0x3E, 0x5A, 0x14, 0xAF, 0x30, 0x61, 0xC9, 0x70, 0xDB, 0x2E,
    0x64, 0x22, 0x72, 0xB5, 0xBD, 0x65, 0xF4, 0xEC, 0x22, 0xBC, 0xD3, 0x72, 0x35, 0xCD, 0xAA, 0x41,
    0x1F, 0xA7, 0xF3, 0x53, 0x14, 0xDE, 0x7E, 0x02, 0xD9, 0x0F, 0xB5, 0x5E, 0x25, 0x1D, 0x29, 0x79};
constexpr std::uint8_t SelfTestV2[SelfTestBytes] = {
    0x00, 0xEB, 0x66, 0xBA, 0x57, 0xBF, 0x23, 0x95, 0xD0, 0xE3, 0x0D, 0x3D, 0x27, 0x89, 0x5C, 0xDE,
    0x9D, 0x3B, 0xA7, 0x00, 0x21, 0x5B, 0x89, 0x82, 0x51, 0x3A, 0xEB, 0x02, 0x0C, 0xA5, 0x00, 0x49,
    0x7C, 0x84, 0x4D, 0xB3, 0xCC, 0xD2, 0x1B, 0x81, 0x5D, 0x48, 0x76, 0xD5, 0x71, 0x61, 0x21, 0xA9,
    0x86, 0x96, 0x83, 0x38, 0xCF, 0x9D, 0x5B, 0x6D, 0xDC, 0x15, 0xBA, 0x3E, 0x7D, 0x95, 0x3B, 0x2F};

// Runs the self test after the reset; the bytes it left in the FIFO (fewer
// than 64 when it did not finish), the chip restored.
std::size_t run_self_test(Context &ctx, std::uint8_t (&result)[SelfTestBytes]) {
  devbus::Bus &bus = *ctx.bus;
  bus.write(FIFOLevelReg, FlushBuffer);
  for (std::size_t i = 0; i < InternalBufferSize; ++i) bus.write(FIFODataReg, 0x00);
  bus.write(CommandReg, PCD_MEM);
  for (int i = 0; i < ReadyPolls && (bus.read(CommandReg) & CommandMask) != PCD_IDLE; ++i) picc::sleep_us(ReadyPollUs);
  bus.write(AutoTestReg, SelfTestEnable);
  bus.write(FIFODataReg, 0x00);
  bus.write(CommandReg, PCD_CALCCRC);
  std::uint8_t level = 0;
  for (int i = 0; i < SelfTestPolls; ++i) {
    picc::sleep_us(SelfTestPollUs);
    level = bus.read(FIFOLevelReg) & FIFOLevelMask;
    if (level >= SelfTestBytes) break;
  }
  const std::size_t got = level < SelfTestBytes ? level : SelfTestBytes;
  for (std::size_t i = 0; i < got; ++i) result[i] = bus.read(FIFODataReg);
  restore_chip(ctx);
  return got;
}

}  // namespace

Finding check_selftest(Context &ctx) {
  Finding f{"selftest"};
  ctx.bus->write(CommandReg, PCD_RESETPHASE);
  if (!wait_ready(ctx)) {
    f.status = Status::fail;
    f.seen = "the chip does not come out of SoftReset (CommandReg reads " + hex8(ctx.bus->read(CommandReg)) + "h)";
    f.next = "the oscillator does not run or the chip is held in reset: check the crystal, 3.3 V and RST";
    return f;
  }
  std::uint8_t result[SelfTestBytes] = {};
  const std::size_t got = run_self_test(ctx, result);

  const std::span<const std::uint8_t> bytes(result, got);
  f.data["bytes"] = hex_bytes(bytes);
  for (std::size_t row = 0; row < got; row += 16)
    f.details.push_back(hex_bytes(bytes.subspan(row, std::min<std::size_t>(16, got - row)), " "));
  const ChipVersion &known = *ctx.known;  // run() calls this check only for a known chip
  if (got < SelfTestBytes) {
    f.status = Status::fail;
    f.seen = "the self test did not finish: the FIFO holds " + std::to_string(got) + " of 64 bytes";
    f.next = known.status == Status::ok ? "a damaged chip, or a clone behind a genuine version number"
                                        : "clones often leave the self test out; the card checks tell whether it works";
    if (known.status != Status::ok) f.status = Status::warn;
    return f;
  }
  const std::uint8_t *reference = ctx.version == 0x91 ? SelfTestV1 : ctx.version == 0x92 ? SelfTestV2 : nullptr;
  if (reference != nullptr && std::equal(result, result + SelfTestBytes, reference)) {
    f.status = Status::ok;
    f.seen = std::string("the 64 bytes match the reference of ") + known.meaning;
    f.details.clear();
    f.data["matches"] = true;
    return f;
  }
  f.data["matches"] = false;
  if (reference != nullptr) {
    std::size_t first = 0;
    while (result[first] == reference[first]) ++first;
    f.status = Status::fail;
    f.seen = "self test differs: clone or damaged chip (VersionReg " + hex8(ctx.version) +
             "h, first difference at byte " + std::to_string(first) + "; the bytes below)";
    f.data["first_difference"] = first;
    f.next = "a genuine chip gives the reference bytes: if cards are read it may still serve, else replace the module";
  } else {
    f.status = Status::warn;
    f.seen = "self test differs: clone or damaged chip (VersionReg " + hex8(ctx.version) +
             "h has no published reference; the bytes below)";
    f.next = "expected for a clone; the field check shows whether it reads cards";
  }
  return f;
}

}  // namespace doctor
