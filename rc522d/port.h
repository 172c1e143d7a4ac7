// What the service needs of one reader chip on its bus.  The real one
// (ChipPort) drives an MFRC522 through the run-time bus and the card
// protocol; tests give a double.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.h"

namespace picc {
class Pcd;
}

namespace rc522d {

// A bus or chip failure, with the path and the system's reason where there is one.
class PortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Scan {
  bool chip_ok = true;      // false: the chip did not behave like one (no timer, no answer flags)
  std::string fault;        // when not chip_ok: what the poll saw
  std::vector<Card> cards;  // every card found and selected; the last one is halted by end_poll()
};

// What reading a card's NDEF message gave (rc522d/ndef_read.h).  Bounds:
// a message of at most ndef_max_message bytes, read within ndef_read_time
// of the poll that found the card (a command under way when the time is up
// ends first: at most 10 ms more).  Chosen: 1024 bytes hold every message a
// phone writes to an NTAG216 (888 bytes) or a MIFARE Classic 1K (716), and
// keep the event's "ndef" under about 6 KiB (a byte is at most six in JSON);
// 300 ms read about 900 bytes of a Type 2 tag on the emulated chip (5 ms a
// READ of 16 bytes) and delay a poll of 100 ms by three intervals at most.
inline constexpr std::size_t ndef_max_message = 1024;
inline constexpr Millis ndef_read_time{300};

struct NdefRead {
  std::optional<nlohmann::ordered_json> records;  // {"records":[...]}; none: "ndef":null
  std::string why;                                // without records: why not, for the log
};

class ReaderPort {
 public:
  virtual ~ReaderPort() = default;
  // Opens the bus (again).  Throws PortError.
  virtual void open() = 0;
  // Quiet chip set-up: timer, modulation, CRC preset, receiver gain, antenna on.
  virtual void init() = 0;
  // One poll: WUPA, every card resolved and selected.
  virtual Scan scan() = 0;
  // One poll with the health check: what check() would say goes to `why`.
  // A port on a bus reads the check's registers with the poll's own system
  // calls; this default checks first, then polls.
  virtual Scan scan_checked(std::string &why) {
    why = check();
    return scan();
  }
  // After the poll's events: the card scan() left selected is halted.
  virtual void end_poll() {}
  // Empty when the chip looks as init() left it; otherwise what is wrong.
  virtual std::string check() = 0;
  virtual void soft_reset() = 0;
  // Pulses the RST pin; false when none is configured.
  virtual bool pulse_reset_pin() = 0;
  // Runs a card operation on this reader's own chip session (its bus bound
  // to the calling thread, the card protocol's Pcd).  While `abort` is set,
  // every register access throws (a type of no std::exception, so that the
  // operation cannot take it for a card's failure).  A port without a chip
  // (a test double) has none.
  // Reads the NDEF message of `card`, which the last scan() found, until
  // `deadline` (ndef_read.h).  A port without a chip has none to read.
  virtual NdefRead read_ndef(const Card &card, Steady::time_point deadline) {
    (void)card;
    (void)deadline;
    return {std::nullopt, "this reader cannot read NDEF messages"};
  }
  virtual void with_chip(const std::function<void(picc::Pcd &)> &op, const std::atomic<bool> &abort) {
    (void)op;
    (void)abort;
    throw PortError("this reader has no chip session for card operations");
  }
  // Register accesses made on the bus so far, over every open() (0 for a
  // port without a bus).
  virtual std::uint64_t bus_accesses() const { return 0; }
};

}  // namespace rc522d
