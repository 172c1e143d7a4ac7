// One emulated desk for the life of a program: the chip (or a random byte
// source), the cards in the field, the virtual clock, the poll-cycle count and
// the faults of the scenario.  The bus front-ends (spidev, i2c-dev, character
// device) call begin_access() once per bus operation and then read()/write()
// for each register the operation reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cards.h"
#include "chip.h"
#include "scenario.h"

namespace rec {
class Replayer;
}

namespace sim {

class Session;

// The field as the chip sees it: the cards, plus the scenario's mid-cycle
// events, which take effect after the k-th air frame of a cycle.
class DeskField : public Field {
 public:
  explicit DeskField(Session &session) : session_(session) {}
  void set_rf(bool on, double now_us) override;
  AirReply exchange(const AirFrame &frame, double now_us) override;
  CardField cards;

 private:
  Session &session_;
};

class Session {
 public:
  explicit Session(const Scenario &scenario);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  const Scenario &scenario() const { return sc_; }

  // One bus operation on `bus` (an SPI message, an I2C transfer, a character
  // device read or write): costs the bus's virtual time and counts as the next
  // register access.  False when the scenario makes this access fail; the
  // front-end then fails it the way its bus fails.
  bool begin_access(Bus bus);
  std::uint8_t read(std::uint8_t reg);
  void write(std::uint8_t reg, std::uint8_t value);
  bool chip_answers() const { return sc_.chip != ChipKind::None; }
  long access_count() const { return access_; }

  // The k-th SPI configuration request (1-based, counted over the run): false if it fails.
  bool begin_spi_config();

  double now_us() const { return clock_us_; }
  void advance(double us) { clock_us_ += us; }
  // A poll cycle ended (the program sleeps one second, or its launched
  // command returned).  Ends the program with status 0 after the last cycle.
  void end_cycle();
  long cycle() const { return cycle_; }

  // Called by DeskField after each air frame.
  void after_frame(double now_us);

 private:
  void apply(const CardEvent &ev, double now_us);
  void start_cycle();

  Scenario sc_;
  double clock_us_ = 0;
  long cycle_ = 1;
  long frame_ = 0;
  long access_ = 0;
  long spi_config_ = 0;
  std::vector<CardEvent> access_events_;  // sorted by access number
  std::size_t next_access_event_ = 0;
  std::vector<std::size_t> card_index_;   // scenario card -> CardField index
  std::uint64_t rng_ = 0;
  DeskField field_;
  std::unique_ptr<Chip> chip_;
  std::unique_ptr<rec::Replayer> replay_;  // ChipKind::Replay
};

}  // namespace sim
