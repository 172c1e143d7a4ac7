// The chip port on a modelled chip behind the kernel driver's character
// device (the transports' syscall fake), with the RST line behind a double
// that records every level it is driven to: the health check's findings as
// the reader reports them, and which recovery step brings a reader back;
// only a chip that nothing else revives gets its RST pulse.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "case_names.h"
#include "chip_port.h"
#include "rc522.h"
#include "reader.h"
#include "syscall_fake.h"

using namespace rc522d;

namespace {

constexpr char kPath[] = "/dev/fake-rc522";

// The registers of one chip as the port sees them.  SoftReset and the end of
// an RST pulse bring the power-on values back; a hung chip answers 00h to
// every read and ignores every write until its RST pin has been low.
struct ChipModel {
  std::array<std::uint8_t, 64> regs{};
  bool hung = false;
  bool rst_low = false;

  void power_on() {
    regs.fill(0);
    regs[CommandReg] = 0x20;
    regs[TxControlReg] = 0x80;
    regs[RFCfgReg] = 0x48;
    regs[VersionReg] = 0x92;
  }
  std::uint8_t read(std::uint8_t reg) const { return hung || rst_low ? 0x00 : regs[reg & 0x3F]; }
  void write(std::uint8_t reg, std::uint8_t value) {
    if (hung || rst_low) return;
    if (reg == CommandReg && (value & CommandMask) == PCD_RESETPHASE) {
      power_on();
      return;
    }
    regs[reg & 0x3F] = value;
  }
  void install() {
    power_on();
    auto &dev = fake::reset(kPath);
    dev.on_read = [this](void *buf, std::size_t count) -> ssize_t {
      auto *b = static_cast<std::uint8_t *>(buf);
      if (count == 2) b[1] = read(b[0]);
      return 0;
    };
    dev.on_write = [this](const void *buf, std::size_t count) -> ssize_t {
      const auto *b = static_cast<const std::uint8_t *>(buf);
      if (count == 2) write(b[0], b[1]);
      return static_cast<ssize_t>(count);
    };
  }
};

// The RST line: every level with the time it was set; the chip follows it.
struct LineLog {
  struct Level {
    bool high;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Level> levels;
};

class RecordingLine final : public ResetLine {
 public:
  RecordingLine(LineLog &log, ChipModel &chip) : log_(log), chip_(chip) {}
  void set(bool high) override {
    log_.levels.push_back({high, std::chrono::steady_clock::now()});
    if (!high) {
      chip_.rst_low = true;
    } else if (chip_.rst_low) {
      chip_.rst_low = chip_.hung = false;
      chip_.power_on();
    }
  }

 private:
  LineLog &log_;
  ChipModel &chip_;
};

ReaderConfig chardev_reader() {
  ReaderConfig rc;
  rc.name = "desk";
  rc.bus = BusKind::chardev;
  rc.device = kPath;
  rc.reset_pin = ResetPin{"gpiochip0", 17, Millis(3)};
  return rc;
}

struct RecoveryCase {
  const char *name;
  void (*fault)(ChipModel &);
  bool line;           // an RST line is wired
  const char *lost;    // the reader-lost detail
  const char *back;    // the reader-back detail; nullptr: still lost
  std::size_t levels;  // RST levels driven
};

class ChipPortRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(ChipPortRecovery, HealthCheckFindsTheFaultAndTheLadderStopsAtTheFirstStepThatHelps) {
  const RecoveryCase &c = GetParam();
  ChipModel chip;
  chip.install();
  LineLog line;
  const ReaderConfig config = chardev_reader();
  std::vector<Event> events;
  Reader reader(
      config, Millis(1000),
      make_chip_port_with_line(config, c.line ? std::make_unique<RecordingLine>(line, chip) : nullptr),
      [&](const Event &e) { events.push_back(e); }, [](const std::string &) {});
  const Steady::time_point t0{};
  reader.start(t0);
  ASSERT_FALSE(reader.lost());
  EXPECT_EQ(chip.regs[TxControlReg], 0x83);  // set up: antenna on
  EXPECT_EQ(chip.regs[RFCfgReg], 0x48);      // 33 dB: RxGain 4

  c.fault(chip);
  reader.run_due(t0 + Millis(1000));  // the health check

  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::reader_lost);
  EXPECT_EQ(events[0].detail, c.lost);
  if (c.back) {
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, EventKind::reader_back);
    EXPECT_EQ(events[1].detail, c.back);
    EXPECT_FALSE(reader.lost());
    EXPECT_EQ(chip.regs[TModeReg], 0x80);  // picc's set-up written again
  } else {
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(reader.lost());
  }
  ASSERT_EQ(line.levels.size(), c.levels);
  if (c.levels == 2) {
    EXPECT_FALSE(line.levels[0].high);
    EXPECT_TRUE(line.levels[1].high);
    EXPECT_GE(line.levels[1].at - line.levels[0].at, config.reset_pin->pulse);  // held low at least the pulse
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChipPortRecovery,
    testing::Values(RecoveryCase{"TimerLostIsReinitialised", [](ChipModel &m) { m.regs[TModeReg] = 0x00; }, true,
                                 "TModeReg reads 00h, expected 80h", "re-initialised", 0},
                    RecoveryCase{"AntennaOffIsReinitialised", [](ChipModel &m) { m.regs[TxControlReg] = 0x80; }, true,
                                 "TxControlReg reads 80h, expected 03h in mask 03h (antenna off)", "re-initialised", 0},
                    RecoveryCase{"GainLostIsReinitialised", [](ChipModel &m) { m.regs[RFCfgReg] = 0x78; }, true,
                                 "RFCfgReg reads 78h, expected 40h in mask 70h", "re-initialised", 0},
                    RecoveryCase{"HungChipGetsTheRstPulse", [](ChipModel &m) { m.hung = true; }, true,
                                 "VersionReg reads 00h, was 92h", "RST pin pulse", 2},
                    RecoveryCase{"HungChipWithoutALineStaysLost", [](ChipModel &m) { m.hung = true; }, false,
                                 "VersionReg reads 00h, was 92h", nullptr, 0}),
    ReadableName());

TEST(ChipPortCheck, CryptoUnitLeftOnIsClearedAndAStuckOneReported) {
  ChipModel chip;
  chip.install();
  auto port = make_chip_port_with_line(chardev_reader(), nullptr);
  port->open();
  port->init();
  EXPECT_EQ(port->check(), "");
  chip.regs[Status2Reg] = 0x08;
  EXPECT_EQ(port->check(), "");
  EXPECT_EQ(chip.regs[Status2Reg], 0x00);

  auto &dev = fake::device();
  auto plain = dev.on_write;
  dev.on_write = [&](const void *buf, std::size_t count) -> ssize_t {
    const auto *b = static_cast<const std::uint8_t *>(buf);
    if (count == 2 && b[0] == Status2Reg) return 2;  // the clear does not take
    return plain(buf, count);
  };
  chip.regs[Status2Reg] = 0x08;
  EXPECT_EQ(port->check(), "Status2Reg MFCrypto1On stays set");
}

}  // namespace
