// Check 3, the chip: VersionReg read three times alike and known, and, on a
// named bus or a known chip, a scratch register that keeps 55h and AAh.
#include "context.h"
#include "rc522.h"
#include "rc522_names.h"

namespace doctor {

namespace {

using devbus::BusKind;

// One read cannot show an unsteady line, so several are compared; the count is also printed in the
// messages.
constexpr int VersionReads = 3;
constexpr std::uint8_t ScratchReg = TReloadRegL;  // read/write, harmless while the timer stands
// Every bit is 1 in one pattern and 0 in the other, so a data bit stuck at either level spoils one
// of the two answers.
constexpr std::uint8_t ScratchPatterns[2] = {0x55, 0xAA};

const char *no_chip_checklist(BusKind kind) {
  switch (kind) {
    case BusKind::spi:
      return "nothing drives MISO: check MISO, SCK, MOSI and the chip select (SDA pin) wiring, the bus and chip "
             "select of the node, 3.3 V and GND, RST held high; FFh also comes from a wrong SPI mode";
    case BusKind::i2c: return "check SDA/SCL, 3.3 V and GND, RST held high and the chip's I2C interface-select pin";
    case BusKind::chardev:
      return "the kernel driver reads nothing from the chip: check its wiring, 3.3 V, RST held high";
    default: return "";
  }
}

// Writes both patterns to the scratch register, puts its value back, and
// says what came back ("; TReloadRegL wrote 55h ..."); a failure in f.
std::string scratch_test(Context &ctx, Finding &f) {
  const std::uint8_t saved = ctx.bus->read(ScratchReg);
  std::uint8_t back[2];
  // Set before the first write, so that a bus error in the middle of the test still leaves the
  // mark that the chip was written to.
  ctx.wrote = true;
  for (int i = 0; i < 2; ++i) {
    ctx.bus->write(ScratchReg, ScratchPatterns[i]);
    back[i] = ctx.bus->read(ScratchReg);
  }
  // Put back before the answers are judged, so the old value returns whether the test passes or
  // fails.
  ctx.bus->write(ScratchReg, saved);
  const std::string name = rc522::register_name(ScratchReg);
  f.data["scratch"] = {{"register", name}, {"wrote", {0x55, 0xAA}}, {"read", {back[0], back[1]}}};
  if (back[0] == ScratchPatterns[0] && back[1] == ScratchPatterns[1])
    return "; " + name + " wrote 55h and AAh and read both back";
  // A bit that is 1 in both answers counts as stuck at 1, one that is 0 in both as stuck at 0.
  // Answers 54h and AAh give AND 00h and OR FEh, hence stuck1 00h and stuck0 01h. The cast drops
  // the high bits that ~ sets in the promoted int.
  const std::uint8_t stuck1 = back[0] & back[1], stuck0 = static_cast<std::uint8_t>(~(back[0] | back[1]));
  std::string lines = "; " + name + " wrote 55h, read " + hex8(back[0]) + "h, wrote AAh, read " + hex8(back[1]) + "h";
  if (stuck0 == 0xFF || stuck1 == 0xFF) {
    lines += std::string(": the data line is stuck at ") + (stuck1 == 0xFF ? "1" : "0");
  } else if (stuck0 || stuck1) {
    lines += ": bits stuck at 0: " + hex8(stuck0) + "h, at 1: " + hex8(stuck1) + "h";
  } else {
    // Reached when each bit did change between the answers but the bytes are wrong, as with AAh
    // read first and 55h second.
    lines += ": data bits swapped";
  }
  f.status = Status::fail;
  return lines;
}

}  // namespace

Finding check_chip(Context &ctx) {
  Finding f{"chip"};
  std::uint8_t reads[VersionReads];
  for (auto &r : reads) r = ctx.bus->read(VersionReg);
  ctx.version = reads[0];
  ctx.known = known_version(ctx.version);
  f.data["version_reg"] = ctx.version;
  f.data["reads"] = std::vector<int>(std::begin(reads), std::end(reads));
  for (const auto r : reads) {
    if (r != reads[0]) {
      f.status = Status::fail;
      f.seen = "VersionReg reads differ: " + hex_bytes(std::span(reads), " ") + "h";
      f.next = "a loose wire or a clock too fast for the wiring: shorter wires, a lower --speed (e.g. 1000000)";
      // The lookup used the first read alone, which means nothing once the reads disagree.
      ctx.known = nullptr;
      return f;
    }
  }
  // An unnamed bus with an unknown version may lead to some other device, so nothing is written
  // there.
  ctx.may_write = ctx.named || ctx.known != nullptr;
  const std::string lines = ctx.may_write ? scratch_test(ctx, f) : std::string();
  // The scratch test has already run if writing was allowed, so its result can join this message.
  if (ctx.version == 0x00 || ctx.version == 0xFF) {
    f.status = Status::fail;
    f.seen = "VersionReg reads " + hex8(ctx.version) + "h " + std::to_string(VersionReads) + " times: no chip answers" +
             lines;
    f.next = no_chip_checklist(ctx.bus->kind());
    if (!ctx.may_write) f.seen += " (bus not named: nothing written)";
    ctx.known = nullptr;
    return f;
  }
  if (ctx.known == nullptr) {
    f.status = Status::fail;
    f.seen = "VersionReg reads " + hex8(ctx.version) + "h: not a reader chip this doctor knows" + lines +
             (ctx.may_write ? "" : " (bus not named: nothing written)");
    f.next = "another device may answer here; name the bus with --bus to check it anyway";
    return f;
  }
  f.data["meaning"] = ctx.known->meaning;
  // Only scratch_test can have set this status by now; it must be looked at before the version's
  // own status replaces it.
  if (f.status == Status::fail) {
    f.seen = "VersionReg " + hex8(ctx.version) + "h (" + ctx.known->meaning + ")" + lines;
    f.next = "check the data lines: MOSI and MISO (SPI), SDA and SCL (I2C), and their solder joints";
    ctx.known = nullptr;
    return f;
  }
  f.status = ctx.known->status;
  f.seen = "VersionReg " + hex8(ctx.version) + "h, " + std::to_string(VersionReads) + " reads: " + ctx.known->meaning +
           lines;
  f.next = ctx.known->next;
  return f;
}

}  // namespace doctor
