// Replay of a recording as the register source of an emulated desk: reads
// are answered from the recording, and every access the program makes is
// checked against the recorded one (same bus, direction, register and, for
// writes, value; a "**" value matches any).  The first difference stops the
// program through the Stop handler, with both sides and the access number.
// Recorded failures fail again: begin() returns false for them, and the bus
// front-end fails the call the way its bus fails.  Time follows the
// recording: each access moves the clock to its recorded time (never back:
// the program's sleeps advance the clock as well).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "recording.h"

namespace rec {

// Exit status of a replay that diverged from its recording.
constexpr int kDivergenceStatus = 3;

class Replayer {
 public:
  // Ends the program: message for standard error, exit status.  Does not return
  // in the emulator; a test's handler may throw.
  using Stop = std::function<void(const std::string &message, int status)>;

  Replayer(Recording recording, std::string name, Stop stop);

  // One bus operation begins; false when the recording has it failing.
  bool begin(Bus bus, double &now_us);
  std::uint8_t read(std::uint8_t reg, double &now_us);
  void write(std::uint8_t reg, std::uint8_t value, double &now_us);
  // The k-th SPI configuration request (1-based): false if it failed in the recording.
  bool spi_config(long k) const;
  // The program ends by itself: accesses left over are a divergence.
  void program_ends();

  long next_access() const { return long(pos_) + 1; }
  const Recording &recording() const { return rec_; }

 private:
  const Access *expect();  // the next recorded access; stops the program at the end of the recording
  [[noreturn]] void diverge(const std::string &expected, const std::string &got);
  std::string got(Op op, std::uint8_t reg, std::uint8_t value) const;

  Recording rec_;
  std::string name_;
  Stop stop_;
  std::size_t pos_ = 0;
  Bus bus_ = Bus::Spi;  // bus of the operation in progress
  std::uint16_t i2c_address_ = 0;
};

// The replayer of a program under rc522-sim: loads the recording (a bad file
// ends the program with status 2), stops the program with a message on
// standard error, and checks at exit that every recorded access was made.
std::unique_ptr<Replayer> start_replay(const std::string &path);

}  // namespace rec
