// What the checks share: the chip versions this doctor knows, hex text, the
// --verbose tracer, opening a bus, waiting for the chip and leaving it as
// after power-up.
#include "context.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rc522.h"
#include "rc522_names.h"

namespace doctor {

using devbus::BusKind;

namespace {

// The table and text helpers here hold no state; the rest works on a device or its trace.
// open_candidate turns a path into a Candidate holding either an open bus or the error. run()
// points ctx.bus at the chosen one and feeds its accesses to the Tracer, which appends lines to
// whatever list sink points at. wait_ready and restore_chip use ctx.bus unchecked, so it must be
// set first.
constexpr ChipVersion KnownVersions[] = {
    {0x91, Status::ok, "MFRC522 version 1.0", ""},
    {0x92, Status::ok, "MFRC522 version 2.0", ""},
    {0x88, Status::warn, "a compatible clone (commonly the Fudan FM17522)", "it usually works like the original"},
    {0xB2, Status::warn, "a clone seen on HW-126 modules", "it usually works like the original"},
    {0x12, Status::warn, "a counterfeit seen on clone modules (NXP: there is no version 12h)",
     "such chips often do not run card commands: if no card is ever read, replace the module"},
};

}  // namespace

// The pointer refers to the static table, so a caller may keep it. Null means an unlisted version,
// and chip_checks skips the later checks when ctx.known is null.
const ChipVersion *known_version(std::uint8_t v) {
  for (const auto &k : KnownVersions)
    if (k.value == v) return &k;
  return nullptr;
}

std::string hex8(unsigned v) {
  char buf[8];
  // The mask keeps the result at two digits: 0x1A5 gives "A5".
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes, const char *separator) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += hex8(bytes[i]);
  }
  return out;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void Tracer::operator()(const devbus::Access &a) {
  // Counting goes on even while sink is null, so the position is right when lines are wanted
  // again. PcdComMF522 flushes before loading a frame, which makes the code byte index 0, the key
  // 2 to 7 and the UID 8 to 11.
  if (a.write && a.reg == FIFOLevelReg && (a.value & FlushBuffer)) fifo_index = 0;
  std::string value = "0x" + hex8(a.value);
  if (a.write && a.reg == FIFODataReg) {
    // An authentication frame: code, block, six key bytes, four UID bytes.
    if (masking_key && fifo_index >= 2 && fifo_index < 8) value = "0x**";
    ++fifo_index;
  }
  if (sink == nullptr) return;
  std::string line = prefix + (a.write ? "W " : "R ") + "0x" + hex8(a.reg) + " " + rc522::register_name(a.reg);
  // A failed read has no value to show, so its line ends in the error text; a failed write still
  // shows what was sent, masked or not.
  if (a.error_number != 0) {
    line += std::string(a.write ? " " + value : "") + ": " + std::strerror(a.error_number);
  } else {
    line += (a.write ? " " : " -> ") + value;
  }
  sink->push_back(line);
}

Candidate open_candidate(const Context &ctx, BusKind kind, const std::string &path) {
  Candidate c{kind, path, nullptr, std::nullopt, std::nullopt};
  // A FIFO, a socket or a folder is never a reader: opening or reading one
  // could wait for ever (a FIFO's read waits for a writer).
  struct stat st = {};
  // When stat itself fails, the path goes on to the open below, whose error then describes the
  // problem.
  if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode))) {
    c.error = devbus::Error(path, "open", ENODEV);
    return c;
  }
  try {
    c.bus = devbus::open(devbus::BusConfig{kind, path, ctx.opt.spi_speed_hz, ctx.opt.i2c_address});
  } catch (const devbus::Error &e) {
    // Kept rather than thrown, so that one node that does not open need not end a probe of
    // several.
    c.error = e;
  }
  return c;
}

bool wait_ready(Context &ctx) {
  for (int i = 0; i < ReadyPolls; ++i) {
    // Sleeping before the read gives a chip just reset 100 us before its first access; ten rounds
    // add up to 1 ms of pauses, plus bus time.
    picc::sleep_us(ReadyPollUs);
    if ((ctx.bus->read(CommandReg) & PowerDown) == 0) return true;
  }
  return false;
}

void restore_chip(Context &ctx) {
  // Idle first ends any command still running, then the self-test setting is cleared, and the
  // reset comes last. A bus error thrown here leaves the function: restore_if_possible catches it,
  // while after a normal run of the checks it reaches run() and fails the last check.
  ctx.bus->write(CommandReg, PCD_IDLE);
  ctx.bus->write(AutoTestReg, AutoTestReset);
  ctx.bus->write(CommandReg, PCD_RESETPHASE);
  (void)wait_ready(ctx);
}

const char *enable_hint(BusKind kind) {
  switch (kind) {
    case BusKind::spi:
      return "enable spidev: on a Raspberry Pi dtparam=spi=on in /boot/firmware/config.txt and reboot; on other "
             "boards a device-tree overlay that binds spidev to the chip select; ls /dev/spidev* shows what exists, "
             "--device names another node";
    case BusKind::i2c:
      return "load i2c-dev: sudo modprobe i2c-dev (i2cdetect -l lists the adapters; on a Raspberry Pi "
             "dtparam=i2c_arm=on); --device names another node";
    case BusKind::chardev:
      return "the node comes from the chip's kernel driver, which is not part of this project: load it, or use "
             "--bus spi / --bus i2c";
    default: return "";
  }
}

}  // namespace doctor
