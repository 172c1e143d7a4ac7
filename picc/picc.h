// Card protocol for our tools, next to the programs' card functions (rc522.h)
// and built on the same register functions: a chip set-up that prints
// nothing, a Transceive that sleeps until the answer is due or the chip's
// timer has run out instead of polling the status, CRC_A in software,
// ISO/IEC 14443-3 type A activation through
// cascade levels 1-3 with collisions resolved bit by bit, HLTA, and what
// ATQA and SAK say about a card.  The programs' functions stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rc522.h"

namespace picc {

// ---- Timer (TModeReg TAuto, 25 µs ticks) ----
// TPrescaler A9h: (2 * 169 + 1) / 13.56 MHz = 25.0 µs per tick, so a time-out
// of t µs is a reload value of t / 25 - 1 (16 bits: up to 1.6 s).
constexpr std::uint8_t TAuto = 0x80;
constexpr std::uint16_t TimerPrescaler = 0x0A9;
constexpr unsigned TimerTickUs = 25;
// Activation commands are answered after a fixed frame delay of about 90 µs
// (n = 9); the timer stops at the fifth bit of an answer.  1 ms leaves room
// for slow clones and is the HLTA rule's window too.
constexpr unsigned ActivationTimeoutUs = 1000;
constexpr unsigned HaltTimeoutUs = 1000;
// Frame delay time of an activation answer: (9 * 128 + 84) / fc = 91.15 µs, rounded up.
constexpr unsigned FrameDelayUs = 92;
// MIFARE Classic READ/WRITE part 1: T_TimeOut 5 ms.
constexpr unsigned MemoryTimeoutUs = 5000;

// ---- Chip set-up (the values Pcd::configure writes) ----
// ModeReg: TxWaitRF, PolMFin, CRC preset 6363h (CRCPreset 01b).
constexpr std::uint8_t ModeCrcA = 0x3D;
// RFCfgReg: RxGain in bits 6-4; bits 3-0 reserved, kept at their reset value 1000b.
constexpr std::uint8_t RxGainShift = 4;
constexpr std::uint8_t RxGainMask = 0x70;
constexpr std::uint8_t RFCfgReserved = 0x08;
constexpr std::uint8_t TxRFEn = Tx2RFEn | Tx1RFEn;  // TxControlReg, both antenna drivers

// A register that does not read as Pcd::configure left it.  expected and
// read are the bits under mask (mask FFh: the whole register).
struct Mismatch {
  std::uint8_t reg;
  std::string_view name;  // the data sheet's name, e.g. "TxControlReg"
  std::uint8_t expected;
  std::uint8_t read;  // the whole register as read
  std::uint8_t mask;
  bool operator==(const Mismatch &) const = default;
};

// Sleeps us microseconds on CLOCK_MONOTONIC, resumed after a signal.
void sleep_us(unsigned us);

// ---- Card commands beyond rc522.h ----
constexpr std::uint8_t PICC_SEL_CL1 = 0x93;
constexpr std::uint8_t PICC_SEL_CL2 = 0x95;
constexpr std::uint8_t PICC_SEL_CL3 = 0x97;
constexpr std::uint8_t CascadeTag = 0x88;
constexpr std::uint8_t SakCascade = 0x04;  // UID not complete
constexpr std::uint8_t SakIso14443_4 = 0x20;

enum class Result {
  ok,
  no_answer,  // the timer ran out and nothing was received
  collision,  // several cards answered different bits
  error,      // a damaged answer: parity, protocol, CRC, BCC, length, or the chip did not finish
};
std::string_view name(Result result);

// What the receiver made of one frame.
struct Reply {
  Result result = Result::no_answer;
  std::uint8_t bytes[64] = {};  // as stored in the FIFO (from bit RxAlign of byte 0)
  std::size_t length = 0;       // bytes in the FIFO
  std::uint8_t last_bits = 0;   // ControlReg RxLastBits (0: the last byte is whole)
  std::uint8_t error = 0;       // ErrorReg
  std::uint8_t coll = 0;        // CollReg, read when ErrorReg shows CollErr
  std::uint8_t irq = 0;         // ComIrqReg at the last look
  // The chip did not behave like a configured one (result error): after
  // every look neither RxIRq nor TimerIRq (its timer does not run, as after
  // a power-on reset, or it reads 00h), or ComIrqReg read with bit 7 set,
  // which reads 0 on a working chip (FFh: a bus that reads all ones).
  bool chip_fault = false;
  std::size_t bits() const { return last_bits ? (length - 1) * 8 + last_bits : length * 8; }
};

enum class CardType { mifare_classic_mini, mifare_classic_1k, mifare_classic_4k, ultralight_ntag, iso14443_4, unknown };

struct Card {
  std::uint8_t uid[10] = {};
  std::size_t uid_size = 0;    // 4, 7 or 10
  std::uint8_t atqa[2] = {};   // as received: byte 0 is the low byte (04 00 for a MIFARE Classic 1K)
  bool atqa_collided = false;  // several cards of different ATQA answered the same request
  std::uint8_t sak = 0;        // of the last cascade level
  std::span<const std::uint8_t> uid_bytes() const { return {uid, uid_size}; }
};

// ATQA and SAK (ISO/IEC 14443-3 and NXP's type coding).
CardType card_type(const std::uint8_t atqa[2], std::uint8_t sak);
std::string_view describe(CardType type);               // "MIFARE Classic 1K", ...
std::string_view name(CardType type);                   // "mifare-classic-1k", ...
std::size_t atqa_uid_size(const std::uint8_t atqa[2]);  // 4, 7, 10, or 0 for the reserved coding

// Text as the tools print it: the UID as lower-case hex without separators
// ("04a1b2c3d4e580"); the ATQA as four lower-case hex digits of the 16-bit
// value whose low byte was received first ("0004" for 04 00).
std::string uid_hex(std::span<const std::uint8_t> uid);
std::uint16_t atqa_word(const std::uint8_t atqa[2]);
std::string atqa_hex(std::uint16_t atqa);
std::string atqa_hex(const std::uint8_t atqa[2]);

// CRC_A of ISO/IEC 14443-3 (preset 6363h, reflected 8408h), low byte first on air.
std::uint16_t crc_a(std::span<const std::uint8_t> data);

struct ScanResult {
  std::size_t found = 0;    // cards written to the span
  std::size_t errors = 0;   // branches given up on a damaged answer
  bool answered = false;    // something answered the first request
  bool chip_fault = false;  // an exchange ended as Reply::chip_fault describes
  std::uint8_t irq = 0;     // ComIrqReg at the last look of that exchange
};

// A bus that can send several register writes in one system call (devbus
// can: one SPI message, one I2C_RDWR).  While a Pcd has one, the writes of
// each exchange are held and sent together before it waits, and registers
// read along with a look at ComIrqReg (Pcd::read_along) go in one call too.
class WriteGroup {
 public:
  virtual void hold() = 0;  // writes from now on are held
  virtual void send() = 0;  // the held writes go out in order; writes are immediate again
  // Reads regs[i] into values[i] (spans of one size), in order; the default
  // reads each through the driver's register function.
  virtual void read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values);

 protected:
  ~WriteGroup() = default;
};

// One reader chip on the bus the driver's register functions reach.  It
// remembers only the time-out loaded into the timer, to skip rewriting it.
class Pcd {
 public:
  // soft_reset(), then configure(rx_gain).  Prints nothing.  False when
  // CommandReg never showed the reset finished (oscillator not running,
  // chip held in reset); nothing is configured then.
  bool init(int rx_gain = -1);

  // SoftReset, then up to ten looks at CommandReg 100 µs apart until
  // PowerDown clears.  False when it never does.
  bool soft_reset();

  // The writes after a reset (or to a chip that lost them): the timer
  // (TAuto, 25 µs ticks) loaded for ActivationTimeoutUs, 100 % ASK, CRC
  // preset 6363h, the receiver gain when rx_gain is 0-7 (RFCfgReg written
  // whole, its reserved bits 1000b), antenna drivers on.
  void configure(int rx_gain = -1);

  // Reads back what configure wrote (TModeReg, TPrescalerReg, TxASKReg,
  // ModeReg, RFCfgReg's RxGain when a gain was configured, TxControlReg's
  // Tx1RFEn and Tx2RFEn), in that order; the first register that differs,
  // or nothing.  Before any configure it checks the set-up without a gain.
  std::optional<Mismatch> verify();
  // The same check in two steps, for a caller that reads the registers
  // together: the registers verify() reads, in its order (returns how many,
  // at most MaxVerified), then the check of the values read from them.
  static constexpr std::size_t MaxVerified = 6;
  std::size_t verified_registers(std::span<std::uint8_t, MaxVerified> regs) const;
  std::optional<Mismatch> verify_values(std::span<const std::uint8_t> values) const;

  // The crypto unit (Status2Reg MFCrypto1On) off: cleared when it is on.
  // False when it stays on after the clear.
  bool crypto1_off();

  // Loads the timer's reload value for a time-out of about timeout_us
  // (two writes, skipped when it is loaded already).
  void set_timeout(unsigned timeout_us);
  // Forgets what was loaded and what the last exchange left in the chip
  // (after something else wrote the timer or ran a command): the next
  // exchange writes the timer and starts from Idle with the FIFO flushed.
  void forget_timeout() {
    loaded_reload_ = -1;
    fifo_empty_ = false;
  }

  // Registers read in the same bus transfer as the next exchange's first
  // look at ComIrqReg, right after it (one system call where the write group
  // reads several at once): a caller's check of the chip that costs a poll
  // no system call of its own.  At most MaxReadAlong registers; both spans
  // must stay valid until that look has been made (read_along_done()) or
  // cancel_read_along().
  static constexpr std::size_t MaxReadAlong = 15;
  void read_along(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values);
  bool read_along_done() const { return along_done_; }
  void cancel_read_along() {
    along_regs_ = {};
    along_values_ = {};
  }
  // False once this chip has shown that writing Transceive over the
  // Transceive that timed out does not start a new one (see transceive()).
  bool restarts_transceive() const { return restart_transceive_; }

  // Sends frame (the last byte cut to tx_last_bits when nonzero, the
  // answer stored from bit rx_align of the first FIFO byte), then sleeps
  // and reads ComIrqReg: first when an answer of answer_bytes would be
  // complete (answer_bytes 0: when the timer has run out), then at the
  // time-out, then while an answer is still arriving.  After an exchange
  // that timed out without an answer (the FIFO empty, the chip still in
  // Transceive with its receiver on) Transceive is written over it to start
  // the next one: 5 register accesses when nothing answers.  After anything
  // else (an answer, an error, a fault, a first exchange) the chip is put to
  // Idle and the FIFO flushed first: 7.  Until a restart has worked once, a
  // chip that shows no flag at all after one is given the exchange again
  // from Idle, and is started from Idle from then on if that one works.
  Reply transceive(std::span<const std::uint8_t> frame, unsigned tx_last_bits, unsigned rx_align, unsigned timeout_us,
                   std::size_t answer_bytes = 0);

  // The writes of each exchange held and sent together by group (nullptr:
  // each write on its own).  The group must outlive its use here.
  void set_write_group(WriteGroup *group) { group_ = group; }

  // REQA (26h) or WUPA (52h): ATQA into atqa.  collision: several cards with
  // different ATQAs answered (atqa then holds what was received).
  Result request(std::uint8_t code, std::uint8_t atqa[2]);

  // Anticollision and SELECT through every cascade level of one card after
  // a request, choosing bit 0 at a collision.
  Result select(Card &card);

  // HLTA; ok when nothing answered within 1 ms (an answer is not an ACK).
  Result halt();
  // HLTA sent without waiting for the millisecond in which a card could
  // object, for a caller that would do nothing with the answer: the writes
  // only (7 or 8 register accesses), no sleep.  The frame is still on air
  // when this returns; the next exchange waits for it (finish_halt()).
  void send_halt();
  // Returns once an HLTA from send_halt() is as far on as halt() would have
  // left it: the frame sent (writing CommandReg before then cuts it off and
  // the card stays selected, to drop silently out of ACTIVE at the next
  // WUPA) and the millisecond in which a card could object gone by.  At
  // once, without a register access, when no such HLTA is pending.  Every
  // exchange calls it first; a caller that writes the chip's registers
  // itself calls it before.
  void finish_halt();

  // Every card in the field: WUPA, then the anticollision tree (a branch for
  // each collided bit, WUPA again before each branch so that only its cards
  // answer), each card selected and, with halt, halted.
  ScanResult scan(std::span<Card> cards, bool halt_cards = true);
  // The same, each card halted before the next round of the tree (which
  // needs the other cards out of READY), the last one left selected for the
  // caller to halt when it has done with it (send_halt()).
  ScanResult scan_leaving_last(std::span<Card> cards);

 private:
  struct Path;
  Result activate(Path &path, Card &card, Path *branches, std::size_t &branch_count, std::size_t max_branches);
  struct Expect {
    std::uint8_t reg;
    std::string_view name;
    std::uint8_t value, mask;
  };
  std::size_t expectations(std::span<Expect, MaxVerified> out) const;
  enum class HaltMode { none, each, all_but_last };
  ScanResult scan(std::span<Card> cards, HaltMode mode);
  Result cascade_level(Path &path, int level, Path *branches, std::size_t &branch_count, std::size_t max_branches,
                       std::uint8_t &sak);
  bool start(std::span<const std::uint8_t> frame, std::uint8_t bit_framing, bool clear_irq);
  Reply exchange(std::span<const std::uint8_t> frame, unsigned tx_last_bits, unsigned rx_align, unsigned timeout_us,
                 std::size_t answer_bytes, bool &restarted);
  std::uint8_t first_look();
  long loaded_reload_ = -1;
  bool restart_transceive_ = true;  // Transceive written over a timed-out one starts a new one
  bool restart_proven_ = false;     // a restarted exchange ended with the timer's or the receiver's flag
  std::span<const std::uint8_t> along_regs_;
  std::span<std::uint8_t> along_values_;
  bool along_done_ = false;
  int rx_gain_ = -1;         // as configure() last wrote it
  bool fifo_empty_ = false;  // the last exchange ended without an answer
  bool fault_seen_ = false;  // an exchange since the scan began was a chip fault
  std::uint8_t fault_irq_ = 0;
  long long halt_done_us_ = -1;  // CLOCK_MONOTONIC µs when send_halt()'s HLTA is done; -1: none pending
  WriteGroup *group_ = nullptr;
};

}  // namespace picc
