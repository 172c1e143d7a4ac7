// Card protocol for our tools: silent set-up, timer-waited Transceive,
// activation through cascade levels 1-3, the anticollision tree, HLTA, and
// the meaning of ATQA and SAK.
#include "picc.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace picc {
namespace {

// Register bits are rc522.h's; these are values this layer writes or bounds it keeps.
constexpr std::uint8_t ClearAllIrq = 0x7F;  // ComIrqReg, Set1 = 0: clears every flag written as 1
constexpr std::size_t FifoSize = 64;
constexpr std::uint8_t TModeValue = static_cast<std::uint8_t>(TAuto | (TimerPrescaler >> 8));
constexpr std::uint8_t TPrescalerValue = static_cast<std::uint8_t>(TimerPrescaler & 0xFF);

constexpr std::uint8_t NvbSelect = 0x70;
// HLTA with its CRC_A: CRC_A(50 00) = CD57h, low byte first.
constexpr std::uint8_t HaltFrame[4] = {PICC_HALT, 0x00, 0x57, 0xCD};
constexpr std::size_t MaxBranches = 16;
// A whole tree for 16 cards of 10-byte UIDs takes far fewer rounds; the
// bound only stops a field that keeps producing new collisions.
constexpr std::size_t MaxRounds = 64;

// SoftReset: the data sheet gives no duration; about 38 µs pass after the
// oscillator is stable.  Ten looks 100 µs apart are ample for a healthy chip.
constexpr int ResetPolls = 10;
constexpr unsigned ResetPollUs = 100;
// An answer still arriving after the time-out: the longest (64 bytes) lasts
// 64 * 9 bits * 9.44 µs = 5.4 ms; look every 1 ms, eight times.
constexpr int AnswerPolls = 8;
constexpr unsigned AnswerPollUs = 1000;
// Added to every wait: the frame's start after StartSend (TxWait) and slack.
constexpr unsigned WaitMarginUs = 100;

// Air time of a frame at 106 kbit/s: a start bit, 9 bits a whole byte (with
// parity), the bits of a cut last byte, an end of frame; 128/fc = 9.44 µs a bit.
unsigned air_time_us(std::size_t bytes, unsigned last_bits) {
  const std::size_t whole = last_bits ? bytes - 1 : bytes;
  const std::size_t bits = 1 + whole * 9 + last_bits + 1;
  return static_cast<unsigned>((bits * 128 * 100 + 1355) / 1356);  // 128 / 13.56 MHz, rounded up
}

std::uint8_t bcc(const std::uint8_t *bytes) {
  return static_cast<std::uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
}

bool valid_gain(int rx_gain) { return rx_gain >= 0 && rx_gain <= 7; }

long long monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

void sleep_us(unsigned us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  timespec rem{};
  // req and rem kept apart: an interposed clock_nanosleep may clear rem first.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &rem) == EINTR) left = rem;
}

// Known bits of the UID at each cascade level of one anticollision branch.
struct Pcd::Path {
  std::uint8_t uid[3][4] = {};
  unsigned known[3] = {};
};

std::string_view name(Result result) {
  switch (result) {
    case Result::ok: return "ok";
    case Result::no_answer: return "no answer";
    case Result::collision: return "collision";
    case Result::error: return "damaged answer";
  }
  return "?";
}

std::uint16_t crc_a(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0x6363;
  for (std::uint8_t b : data) {
    b = static_cast<std::uint8_t>(b ^ (crc & 0xFF));
    b = static_cast<std::uint8_t>(b ^ (b << 4));
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
  }
  return crc;
}

// ---- Chip ----

bool Pcd::init(int rx_gain) {
  if (!soft_reset()) return false;
  configure(rx_gain);
  return true;
}

bool Pcd::soft_reset() {
  WriteRawRC(CommandReg, PCD_RESETPHASE);
  for (int i = 0; i < ResetPolls; ++i) {
    sleep_us(ResetPollUs);
    if ((ReadRawRC(CommandReg) & PowerDown) == 0) return true;
  }
  return false;
}

void Pcd::configure(int rx_gain) {
  WriteRawRC(TModeReg, TModeValue);
  WriteRawRC(TPrescalerReg, TPrescalerValue);
  loaded_reload_ = -1;
  set_timeout(ActivationTimeoutUs);
  WriteRawRC(TxASKReg, Force100ASK);
  WriteRawRC(ModeReg, ModeCrcA);
  rx_gain_ = valid_gain(rx_gain) ? rx_gain : -1;
  if (rx_gain_ >= 0) WriteRawRC(RFCfgReg, static_cast<std::uint8_t>((rx_gain_ << RxGainShift) | RFCfgReserved));
  SetBitMask(TxControlReg, TxRFEn);
}

std::size_t Pcd::expectations(std::span<Expect, MaxVerified> out) const {
  const Expect all[] = {
      {TModeReg, "TModeReg", TModeValue, 0xFF},
      {TPrescalerReg, "TPrescalerReg", TPrescalerValue, 0xFF},
      {TxASKReg, "TxASKReg", Force100ASK, 0xFF},
      {ModeReg, "ModeReg", ModeCrcA, 0xFF},
      {RFCfgReg, "RFCfgReg", static_cast<std::uint8_t>(unsigned(rx_gain_ < 0 ? 0 : rx_gain_) << RxGainShift),
       RxGainMask},
      {TxControlReg, "TxControlReg", TxRFEn, TxRFEn},
  };
  std::size_t n = 0;
  for (const Expect &e : all)
    if (e.reg != RFCfgReg || rx_gain_ >= 0) out[n++] = e;
  return n;
}

std::size_t Pcd::verified_registers(std::span<std::uint8_t, MaxVerified> regs) const {
  Expect expected[MaxVerified];
  const std::size_t n = expectations(expected);
  for (std::size_t i = 0; i < n; ++i) regs[i] = expected[i].reg;
  return n;
}

std::optional<Mismatch> Pcd::verify_values(std::span<const std::uint8_t> values) const {
  Expect expected[MaxVerified];
  const std::size_t n = std::min(expectations(expected), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Expect &e = expected[i];
    if ((values[i] & e.mask) != e.value) return Mismatch{e.reg, e.name, e.value, values[i], e.mask};
  }
  return std::nullopt;
}

std::optional<Mismatch> Pcd::verify() {
  Expect expected[MaxVerified];
  const std::size_t n = expectations(expected);
  for (std::size_t i = 0; i < n; ++i) {
    const Expect &e = expected[i];
    const std::uint8_t read = ReadRawRC(e.reg);
    if ((read & e.mask) != e.value) return Mismatch{e.reg, e.name, e.value, read, e.mask};
  }
  return std::nullopt;
}

bool Pcd::crypto1_off() {
  if ((ReadRawRC(Status2Reg) & MFCrypto1On) == 0) return true;
  ClearBitMask(Status2Reg, MFCrypto1On);
  return (ReadRawRC(Status2Reg) & MFCrypto1On) == 0;
}

void Pcd::set_timeout(unsigned timeout_us) {
  unsigned ticks = (timeout_us + TimerTickUs - 1) / TimerTickUs;
  if (ticks < 1) ticks = 1;
  if (ticks > 0x10000) ticks = 0x10000;
  const long reload = static_cast<long>(ticks - 1);
  if (reload == loaded_reload_) return;
  WriteRawRC(TReloadRegH, static_cast<std::uint8_t>(reload >> 8));
  WriteRawRC(TReloadRegL, static_cast<std::uint8_t>(reload & 0xFF));
  loaded_reload_ = reload;
}

void WriteGroup::read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values) {
  for (std::size_t i = 0; i < regs.size() && i < values.size(); ++i) values[i] = ReadRawRC(regs[i]);
}

void Pcd::read_along(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values) {
  const std::size_t n = std::min({regs.size(), values.size(), MaxReadAlong});
  along_regs_ = regs.first(n);
  along_values_ = values.first(n);
  along_done_ = false;
}

std::uint8_t Pcd::first_look() {
  if (along_regs_.empty()) return ReadRawRC(ComIrqReg);
  std::uint8_t regs[1 + MaxReadAlong] = {ComIrqReg};
  std::uint8_t values[1 + MaxReadAlong] = {};
  const std::size_t n = 1 + along_regs_.size();
  std::copy(along_regs_.begin(), along_regs_.end(), regs + 1);
  const std::span<std::uint8_t> out = along_values_;
  cancel_read_along();  // once, also when the bus fails
  if (group_) {
    group_->read_many(std::span(regs, n), std::span(values, n));
  } else {
    for (std::size_t i = 0; i < n; ++i) values[i] = ReadRawRC(regs[i]);
  }
  std::copy(values + 1, values + n, out.begin());
  along_done_ = true;
  return values[0];
}

// The writes of an exchange, held and sent as one group where the bus can.
// After a time-out without an answer the chip is still in Transceive, its
// receiver on and the FIFO empty: writing Transceive first starts it again
// (waiting for StartSend), before the frame goes into the FIFO, which the
// chip would otherwise take as a write during reception (WrErr).  That the
// chip restarts a command when its own code is written again is chosen: the
// data sheet says a running command is interrupted by writing a new code,
// not whether the same code counts; transceive() falls back to Idle first
// on a chip that does not.  Otherwise: Idle, the FIFO flushed unless it is
// known empty, the frame, the flags cleared (when asked), Transceive and
// StartSend.  True when the exchange restarted a timed-out Transceive.
bool Pcd::start(std::span<const std::uint8_t> frame, std::uint8_t bit_framing, bool clear_irq) {
  const bool restart = fifo_empty_ && restart_transceive_;
  if (restart) {
    WriteRawRC(CommandReg, PCD_TRANSCEIVE);
  } else {
    WriteRawRC(CommandReg, PCD_IDLE);
    if (!fifo_empty_) WriteRawRC(FIFOLevelReg, FlushBuffer);
  }
  fifo_empty_ = false;
  for (std::uint8_t b : frame) WriteRawRC(FIFODataReg, b);
  if (clear_irq) WriteRawRC(ComIrqReg, ClearAllIrq);
  if (!restart) WriteRawRC(CommandReg, PCD_TRANSCEIVE);
  WriteRawRC(BitFramingReg, bit_framing);
  return restart;
}

Reply Pcd::transceive(std::span<const std::uint8_t> frame, unsigned tx_last_bits, unsigned rx_align,
                      unsigned timeout_us, std::size_t answer_bytes) {
  finish_halt();
  bool restarted = false;
  Reply reply = exchange(frame, tx_last_bits, rx_align, timeout_us, answer_bytes, restarted);
  if (reply.chip_fault && restarted && !restart_proven_ && (reply.irq & Set1) == 0) {
    // No flag at all after a restart, before any restart worked: either the
    // chip stopped working, or it did not take Transceive over Transceive
    // for a new command and sent nothing (so its timer never started).  The
    // same exchange from Idle tells them apart; a chip that answers it is
    // started from Idle from now on.
    bool again = false;
    reply = exchange(frame, tx_last_bits, rx_align, timeout_us, answer_bytes, again);
    if (!reply.chip_fault) restart_transceive_ = false;
  } else if (restarted && !reply.chip_fault) {
    restart_proven_ = true;  // this chip restarts: a later fault is the chip's own
  }
  if (reply.chip_fault) {
    fault_seen_ = true;
    fault_irq_ = reply.irq;
  }
  return reply;
}

Reply Pcd::exchange(std::span<const std::uint8_t> frame, unsigned tx_last_bits, unsigned rx_align, unsigned timeout_us,
                    std::size_t answer_bytes, bool &restarted) {
  Reply reply;
  if (group_) group_->hold();
  set_timeout(timeout_us);
  restarted = start(frame, static_cast<std::uint8_t>(StartSend | ((rx_align & 7) << 4) | (tx_last_bits & 7)), true);
  if (group_) group_->send();

  const unsigned sent_us = air_time_us(frame.size(), tx_last_bits & 7);
  const unsigned timed_out_us = sent_us + timeout_us + WaitMarginUs;
  unsigned first_us = timed_out_us;
  if (answer_bytes > 0)
    first_us = std::min(first_us, sent_us + FrameDelayUs + air_time_us(answer_bytes, 0) + WaitMarginUs);
  sleep_us(first_us);

  const auto settled = [](std::uint8_t irq) { return (irq & (RxIRq | TimerIRq)) != 0 || (irq & Set1) != 0; };
  std::uint8_t irq = first_look();
  if (!settled(irq) && first_us < timed_out_us) {  // the answer was not in yet: wait for the time-out
    sleep_us(timed_out_us - first_us);
    irq = ReadRawRC(ComIrqReg);
  }
  for (int i = 0; i < AnswerPolls && !settled(irq); ++i) {
    sleep_us(AnswerPollUs);  // an answer is still arriving
    irq = ReadRawRC(ComIrqReg);
  }
  reply.irq = irq;
  if ((irq & Set1) != 0 || (irq & (RxIRq | TimerIRq | ErrIRq)) == 0) {
    // Bit 7 reads 0 on a working chip; and one whose timer runs always ends
    // an exchange with one of the two flags.
    reply.result = Result::error;
    reply.chip_fault = true;
    // The Transceive is cancelled: a chip back from a power-on reset holds
    // it until a driver is switched on (TxWaitRF), and would send the frame
    // the moment the set-up turns the antenna on.
    WriteRawRC(CommandReg, PCD_IDLE);
    return reply;
  }
  if ((irq & RxIRq) == 0 && (irq & TimerIRq) != 0) {
    fifo_empty_ = true;  // nothing received: the FIFO is empty after a time-out
    return reply;
  }
  reply.error = ReadRawRC(ErrorReg);
  reply.length = ReadRawRC(FIFOLevelReg) & FIFOLevelMask;
  if (reply.length > FifoSize) reply.length = FifoSize;
  reply.last_bits = ReadRawRC(ControlReg) & RxLastBits;
  if ((reply.error & CollErr) != 0) reply.coll = ReadRawRC(CollReg);
  for (std::size_t i = 0; i < reply.length; ++i) reply.bytes[i] = ReadRawRC(FIFODataReg);
  if ((reply.error & CollErr) != 0) {
    reply.result = Result::collision;
  } else if ((reply.error & (BufferOvfl | CRCErr | ParityErr | ProtocolErr)) != 0 || reply.length == 0) {
    reply.result = Result::error;
  } else {
    reply.result = Result::ok;
  }
  return reply;
}

// ---- Activation ----

Result Pcd::request(std::uint8_t code, std::uint8_t atqa[2]) {
  const std::uint8_t frame[1] = {code};
  const Reply reply = transceive(frame, 7, 0, ActivationTimeoutUs);
  if (reply.result == Result::no_answer || reply.result == Result::error) return reply.result;
  atqa[0] = reply.bytes[0];
  atqa[1] = reply.length > 1 ? reply.bytes[1] : 0;
  if (reply.result == Result::collision) return Result::collision;
  return reply.bits() == 16 ? Result::ok : Result::error;
}

// One cascade level: anticollision until every bit of UID CLn is known
// (a branch saved for each collided bit, this path going on with bit 0),
// then SELECT.  With RxAlign the first received bit lands at bit k mod 8 of
// the first FIFO byte, which stands for UID byte k / 8.  CollPos is read as
// counting from bit 0 of that first FIFO byte, the RxAlign bits included (a
// choice: what is known of the chip says that CollPos counts the received
// data bits from 1, not where it starts with RxAlign set).
Result Pcd::cascade_level(Path &path, int level, Path *branches, std::size_t &branch_count, std::size_t max_branches,
                          std::uint8_t &sak) {
  static constexpr std::uint8_t sel_codes[3] = {PICC_SEL_CL1, PICC_SEL_CL2, PICC_SEL_CL3};
  const std::uint8_t sel = sel_codes[level];
  std::uint8_t *uid = path.uid[level];
  unsigned &known = path.known[level];

  while (known < 32) {
    const unsigned whole = known / 8, extra = known % 8;
    std::uint8_t frame[7] = {sel, static_cast<std::uint8_t>(((2 + whole) << 4) | extra)};
    const std::size_t sent = whole + (extra ? 1 : 0);
    for (std::size_t i = 0; i < sent; ++i) frame[2 + i] = uid[i];
    if (extra) frame[2 + whole] = static_cast<std::uint8_t>(uid[whole] & ((1u << extra) - 1));
    // The answer: the rest of UID CLn and the BCC, from the byte the known bits end in.
    const Reply reply = transceive(std::span(frame, 2 + sent), extra, extra, ActivationTimeoutUs, 5 - whole);
    if (reply.result == Result::no_answer || reply.result == Result::error) return reply.result;

    // Merge the received bits into the UID (and the BCC, byte 4).
    std::uint8_t received[5] = {};
    for (std::size_t j = 0; j < reply.length && whole + j < 5; ++j) received[whole + j] = reply.bytes[j];
    const std::uint8_t keep = static_cast<std::uint8_t>((1u << extra) - 1);
    for (unsigned t = whole; t < 4; ++t) {
      uid[t] = t == whole ? static_cast<std::uint8_t>((uid[t] & keep) | (received[t] & ~keep)) : received[t];
    }

    if (reply.result == Result::collision) {
      if ((reply.coll & CollPosNotValid) != 0) return Result::error;
      const unsigned pos = (reply.coll & CollPosMask) == 0 ? 32 : (reply.coll & CollPosMask);
      const unsigned bit = whole * 8 + pos - 1;  // 0-based bit of UID CLn
      if (bit < known || bit >= 32) return Result::error;
      const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
      if (branch_count < max_branches) {
        Path other = path;
        other.uid[level][bit / 8] = static_cast<std::uint8_t>(other.uid[level][bit / 8] | mask);
        other.known[level] = bit + 1;
        branches[branch_count++] = other;
      }
      uid[bit / 8] = static_cast<std::uint8_t>(uid[bit / 8] & ~mask);
      known = bit + 1;
      continue;
    }
    if (whole + reply.length != 5 || reply.last_bits != 0) return Result::error;
    if (received[4] != bcc(uid)) return Result::error;
    known = 32;
  }

  std::uint8_t frame[9] = {sel, NvbSelect, uid[0], uid[1], uid[2], uid[3], bcc(uid)};
  const std::uint16_t select_crc = crc_a(std::span(frame, 7));
  frame[7] = static_cast<std::uint8_t>(select_crc & 0xFF);
  frame[8] = static_cast<std::uint8_t>(select_crc >> 8);
  const Reply reply = transceive(frame, 0, 0, ActivationTimeoutUs, 3);  // SAK and its CRC_A
  if (reply.result != Result::ok) return reply.result == Result::no_answer ? Result::no_answer : Result::error;
  if (reply.length != 3 || reply.last_bits != 0) return Result::error;
  const std::uint16_t crc = crc_a(std::span(reply.bytes, 1));
  if (reply.bytes[1] != (crc & 0xFF) || reply.bytes[2] != (crc >> 8)) return Result::error;
  sak = reply.bytes[0];
  return Result::ok;
}

Result Pcd::activate(Path &path, Card &card, Path *branches, std::size_t &branch_count, std::size_t max_branches) {
  card.uid_size = 0;
  for (int level = 0; level < 3; ++level) {
    std::uint8_t sak = 0;
    const Result r = cascade_level(path, level, branches, branch_count, max_branches, sak);
    if (r != Result::ok) return r;
    const std::uint8_t *uid = path.uid[level];
    card.sak = sak;
    if ((sak & SakCascade) != 0) {
      if (level == 2 || uid[0] != CascadeTag) return Result::error;
      for (int i = 1; i < 4; ++i) card.uid[card.uid_size++] = uid[i];
      continue;
    }
    for (int i = 0; i < 4; ++i) card.uid[card.uid_size++] = uid[i];
    return Result::ok;
  }
  return Result::error;
}

Result Pcd::select(Card &card) {
  Path path;
  std::size_t none = 0;
  return activate(path, card, nullptr, none, 0);
}

Result Pcd::halt() {
  const Reply reply = transceive(HaltFrame, 0, 0, HaltTimeoutUs);
  return reply.result == Result::no_answer ? Result::ok : Result::error;
}

void Pcd::send_halt() {
  // No flags to look at: the next exchange clears them.  Its FIFO is not
  // known to be empty (an answer is not waited for), so it flushes.
  finish_halt();
  if (group_) group_->hold();
  start(HaltFrame, StartSend, false);
  if (group_) group_->send();
  // Done when halt() would have looked: the frame's air time, the
  // millisecond of the HLTA rule and the margin, counted from StartSend.
  halt_done_us_ = monotonic_us() + air_time_us(sizeof HaltFrame, 0) + HaltTimeoutUs + WaitMarginUs;
}

void Pcd::finish_halt() {
  if (halt_done_us_ < 0) return;
  const long long left = halt_done_us_ - monotonic_us();
  halt_done_us_ = -1;
  if (left > 0) sleep_us(static_cast<unsigned>(left));
}

ScanResult Pcd::scan(std::span<Card> cards, bool halt_cards) {
  return scan(cards, halt_cards ? HaltMode::each : HaltMode::none);
}

ScanResult Pcd::scan_leaving_last(std::span<Card> cards) { return scan(cards, HaltMode::all_but_last); }

ScanResult Pcd::scan(std::span<Card> cards, HaltMode mode) {
  ScanResult result;
  if (cards.empty()) return result;
  fault_seen_ = false;
  std::uint8_t atqa[2] = {};
  Result r = request(PICC_REQALL, atqa);
  if (r == Result::no_answer) return result;
  if (fault_seen_) {  // not an answer: the chip itself
    ++result.errors;
    result.chip_fault = true;
    result.irq = fault_irq_;
    return result;
  }
  result.answered = true;
  if (r == Result::error) {
    ++result.errors;
    return result;
  }

  Path branches[MaxBranches];
  std::size_t count = 1;  // branches[0]: nothing known yet
  bool first = true;
  for (std::size_t round = 0; count > 0 && result.found < cards.size() && round < MaxRounds; ++round) {
    Path path = branches[--count];
    if (!first) {
      r = request(PICC_REQALL, atqa);
      if (r == Result::no_answer) continue;  // the cards of this branch have gone
      if (r == Result::error) {
        ++result.errors;
        continue;
      }
    }
    const bool atqa_collided = r == Result::collision;
    first = false;
    Card card;
    r = activate(path, card, branches, count, MaxBranches);
    if (r == Result::ok) {
      card.atqa[0] = atqa[0];
      card.atqa[1] = atqa[1];
      card.atqa_collided = atqa_collided;
      cards[result.found++] = card;
      const bool more = count > 0 && result.found < cards.size() && round + 1 < MaxRounds;
      if (mode == HaltMode::each || (mode == HaltMode::all_but_last && more)) (void)halt();
    } else if (r != Result::no_answer) {
      ++result.errors;
    }
    if (fault_seen_) break;  // the chip stopped working during the tree
  }
  result.chip_fault = fault_seen_;
  result.irq = fault_irq_;
  return result;
}

// ---- ATQA and SAK ----

// SAK coding for complete UIDs (NXP's type identification): 09h Mini, 08h
// Classic 1K, 18h Classic 4K, 00h Ultralight/NTAG, bit 20h ISO/IEC 14443-4.
// The values 08h, 18h and 00h are confirmed by the card data sheets; 09h
// for the Mini and the wider table (Plus, SmartMX) rest on secondary
// sources, so everything else is reported as unknown.
CardType card_type(const std::uint8_t atqa[2], std::uint8_t sak) {
  (void)atqa;  // the ATQA's type bits are proprietary; the SAK decides
  if ((sak & SakCascade) != 0) return CardType::unknown;
  switch (sak) {
    case 0x09: return CardType::mifare_classic_mini;
    case 0x08: return CardType::mifare_classic_1k;
    case 0x18: return CardType::mifare_classic_4k;
    case 0x00: return CardType::ultralight_ntag;
    default: break;
  }
  return (sak & SakIso14443_4) != 0 ? CardType::iso14443_4 : CardType::unknown;
}

std::string_view describe(CardType type) {
  switch (type) {
    case CardType::mifare_classic_mini: return "MIFARE Classic Mini";
    case CardType::mifare_classic_1k: return "MIFARE Classic 1K";
    case CardType::mifare_classic_4k: return "MIFARE Classic 4K";
    case CardType::ultralight_ntag: return "MIFARE Ultralight / NTAG family";
    case CardType::iso14443_4: return "ISO/IEC 14443-4 card";
    case CardType::unknown: return "unknown card type";
  }
  return "?";
}

std::string_view name(CardType type) {
  switch (type) {
    case CardType::mifare_classic_mini: return "mifare-classic-mini";
    case CardType::mifare_classic_1k: return "mifare-classic-1k";
    case CardType::mifare_classic_4k: return "mifare-classic-4k";
    case CardType::ultralight_ntag: return "ultralight-ntag";
    case CardType::iso14443_4: return "iso14443-4";
    case CardType::unknown: return "unknown";
  }
  return "?";
}

// ATQA bits b8-b7 (bits 7-6 of the first byte received): UID size.
std::size_t atqa_uid_size(const std::uint8_t atqa[2]) {
  static constexpr std::size_t sizes[4] = {4, 7, 10, 0};
  return sizes[(atqa[0] >> 6) & 0x03];
}

}  // namespace picc
