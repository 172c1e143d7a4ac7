// Test doubles for the chip model: a Field that plays scripted answers and
// records what reaches it, and a host that accesses registers at set
// virtual times.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "air.h"
#include "chip.h"
#include "registers.h"

namespace sim::test {

struct SentFrame {
  AirFrame frame;
  double at_us;
};

class FakeField : public Field {
 public:
  using Answer = std::function<AirReply(const AirFrame &)>;

  void set_rf(bool on, double now_us) override { rf_events.push_back({on, now_us}); }
  AirReply exchange(const AirFrame &frame, double now_us) override {
    frames.push_back({frame, now_us});
    if (answers.empty()) return AirReply{};
    Answer a = answers.front();
    answers.pop_front();
    return a(frame);
  }

  // Queues the answer to the next frame.
  void answer(std::vector<std::uint8_t> bytes, std::size_t bits = 0, double delay_us = 86.43) {
    answers.push_back([bytes, bits, delay_us](const AirFrame &) { return reply(bytes, bits, delay_us); });
  }
  void answer(Answer a) { answers.push_back(std::move(a)); }
  void silence() {
    answers.push_back([](const AirFrame &) { return AirReply{}; });
  }

  static AirReply reply(const std::vector<std::uint8_t> &bytes, std::size_t bits = 0, double delay_us = 86.43) {
    AirReply r;
    r.answered = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) r.data[i] = bytes[i];
    r.bits = bits ? bits : bytes.size() * 8;
    r.delay_us = delay_us;
    return r;
  }

  struct RfEvent {
    bool on;
    double at_us;
  };
  std::deque<Answer> answers;
  std::vector<SentFrame> frames;
  std::vector<RfEvent> rf_events;
};

// A host on the bus: every access happens at `now`, which only grows.
struct Host {
  explicit Host(std::uint8_t version = 0x92) : Host(ChipOptions{version}) {}
  explicit Host(const ChipOptions &options) : chip(field, options) {}

  std::uint8_t r(std::uint8_t reg) { return chip.read(reg, now); }
  void w(std::uint8_t reg, std::uint8_t v) { chip.write(reg, v, now); }
  // Moves to time t and reads VersionReg there: the chip, like a real one
  // seen through its registers, changes only when it is accessed.
  Host &at(double t) {
    now = t;
    r(rc::VersionReg);
    return *this;
  }

  // What the programs' bring-up leaves: CRC_A preset, timer TAuto with
  // 15.5 ms time-out, 100 % ASK, both antenna drivers on.
  void bring_up() {
    w(rc::ModeReg, 0x3D);
    w(rc::TReloadRegL, 0x1E);
    w(rc::TReloadRegH, 0x00);
    w(rc::TModeReg, 0x8D);
    w(rc::TPrescalerReg, 0x3E);
    w(rc::TxASKReg, 0x40);
    w(rc::TxControlReg, 0x83);
  }

  // Loads the FIFO and starts Transceive with the given TxLastBits; the
  // transmission starts at `now`.
  void transceive(const std::vector<std::uint8_t> &bytes, std::uint8_t tx_last_bits = 0) {
    w(rc::ComIEnReg, 0xF7);
    w(rc::ComIrqReg, 0x7F);
    w(rc::CommandReg, rc::Idle);
    w(rc::FIFOLevelReg, rc::FlushBuffer);
    for (std::uint8_t b : bytes) w(rc::FIFODataReg, b);
    w(rc::BitFramingReg, tx_last_bits);
    w(rc::CommandReg, rc::Transceive);
    w(rc::BitFramingReg, std::uint8_t(rc::StartSend | tx_last_bits));
  }

  std::vector<std::uint8_t> read_fifo() {
    std::vector<std::uint8_t> out(r(rc::FIFOLevelReg));
    for (std::uint8_t &b : out) b = r(rc::FIFODataReg);
    return out;
  }

  FakeField field;
  Chip chip;
  double now = 0;
};

// Timer of the programs' settings: prescaler 0xD3E, reload 30.
constexpr double kTickUs = (2.0 * 0xD3E + 1) / 13.56;
constexpr double kTimeoutUs = 31 * kTickUs;  // 15.50 ms

}  // namespace sim::test
