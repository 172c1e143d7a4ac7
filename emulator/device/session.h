// One emulated desk for the life of a program: the register source (the chip
// model, a random byte source), the cards in the field, the clock, the
// poll-cycle count and the faults of the scenario.  The bus front-ends
// (spidev, i2c-dev, character device) call begin_access() once per bus
// operation and then read()/write() for each register the operation reaches.
//
// A Session knows nothing of the process it lives in: it reports that the run
// is over (over()) and the preload library ends the program.  It holds no
// global state, so a test, a fuzzer or a benchmark can create and destroy as
// many as it likes.  It is not thread-safe: the preload library serialises
// the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

// What answers the host's register accesses.  A source may move the clock
// (a replay follows the recording's time).
class RegisterSource {
 public:
  virtual ~RegisterSource() = default;
  virtual std::uint8_t read(std::uint8_t reg, double &now_us) = 0;
  virtual void write(std::uint8_t reg, std::uint8_t value, double &now_us) = 0;
  // The chip resets itself (a power-on reset); a source without a chip model ignores it.
  virtual void power_on_reset(double /*now_us*/) {}
  virtual void set_crypto_fault(CryptoFault /*fault*/, double /*now_us*/) {}
};

// Microseconds of a monotonic clock; the real-time mode's time base.
using ClockSource = double (*)();

class Session {
 public:
  // real_clock: needed when the scenario asks for real time (clock real-time).
  explicit Session(const Scenario &scenario, ClockSource real_clock = nullptr);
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
  // Something on the bus answers (a chip is plugged in).
  bool chip_answers() const { return source_ != nullptr; }
  // The chip was taken away while the program ran (chip unplugged at ...):
  // a kernel driver's transfers to it fail.  Not so for "chip none", where a
  // driver bound to an empty bus reads 00h.
  bool unplugged() const { return unplugged_; }
  long access_count() const { return access_; }

  // The k-th SPI configuration request (1-based, counted over the run): false if it fails.
  bool begin_spi_config();

  // Time since the program started: the virtual clock, or the real one.
  double now_us();
  bool real_time() const { return sc_.real_time; }
  // While the program is not alone with the desk (a second thread, a child
  // process, a wait on a descriptor), its clock follows the real one from the
  // virtual reading it had: waits take their real length, nothing jumps.
  // Turning it off keeps the reading reached and goes on virtually.
  void follow_real(bool on);
  // Sleeps really sleep: the scenario runs in real time, or the clock follows it now.
  bool follows_real() const { return sc_.real_time || following_; }
  // The program paused for `us` (in real time the caller has already slept).
  // A pause of one second or more also ends a poll cycle.
  void pause(double us);
  // A poll cycle ended without a pause (the launcher's command returned).
  void end_cycle();
  long cycle() const { return cycle_; }
  // The run is over: the last cycle has ended or the duration has passed.
  // The caller ends the program with status 0.
  bool over() const { return over_; }

  // Writes every card given a card file (card-file=FILE) back to it; false
  // with a message naming the file if one cannot be written.
  bool write_card_files(std::string &error) const { return field_.cards.write_card_files(error); }

  // Called by DeskField after each air frame.
  void after_frame(double now_us);

 private:
  struct Timed {
    double at_us;
    bool card;          // a card event (else a chip event)
    std::size_t index;  // into sc_.events or sc_.chip_events
  };
  void apply(const CardEvent &ev, double now_us);
  void apply(const ChipEvent &ev, double now_us);
  void start_cycle();
  void run_timeline(double now_us);  // the timed events due by now
  void check_duration(double now_us);
  void set_clock(double us);                      // a source moved the clock (a replay)
  std::unique_ptr<RegisterSource> make_source();  // the one place that picks the register source

  Scenario sc_;
  ClockSource real_clock_;
  double real_start_us_ = 0;
  double clock_us_ = 0;
  bool following_ = false;  // follow_real(true): clock_us_ is the reading at anchor_real_us_
  double anchor_real_us_ = 0;
  long cycle_ = 1;
  long frame_ = 0;
  long access_ = 0;
  long spi_config_ = 0;
  bool over_ = false;
  bool unplugged_ = false;
  std::vector<CardEvent> access_events_;  // sorted by access number
  std::size_t next_access_event_ = 0;
  std::vector<Timed> timeline_;  // sorted by time
  std::size_t next_timed_ = 0;
  std::vector<std::size_t> card_index_;  // scenario card -> CardField index
  DeskField field_;
  std::unique_ptr<RegisterSource> source_;  // null while no chip is plugged in
  rec::Replayer *replay_ = nullptr;         // the replay source's, with ChipKind::Replay
};

}  // namespace sim
