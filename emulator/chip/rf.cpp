// RF front-end: antenna drivers, framing of frames sent (TxLastBits,
// TxCRCEn, Crypto1 session) and of answers received (RxAlign, collisions,
// parity, CRC with RxCRCEn), and the timing of both on the air.
#include <algorithm>
#include <cmath>

#include "chip_model.h"
#include "mix.h"
#include "trace.h"

namespace sim {

using namespace rc;

namespace {

constexpr double kByteUs = 9.0 * kEtuUs;  // 8 data bits and a parity bit

bool get_bit(const std::uint8_t *data, std::size_t i) { return (data[i / 8] >> (i % 8)) & 1; }

void put_bit(std::uint8_t *data, std::size_t i, bool v) {
  if (v) data[i / 8] = std::uint8_t(data[i / 8] | (1u << (i % 8)));
  else data[i / 8] = std::uint8_t(data[i / 8] & ~(1u << (i % 8)));
}

}  // namespace

// Tx1RFEn/Tx2RFEn: with both drivers off there is no field, no card is
// powered and no frame reaches one.  The Field hears only the changes.
void ChipModel::update_rf(double now) {
  const bool on = rf_on();
  if (on == rf_was_on_) return;
  rf_was_on_ = on;
  field_.set_rf(on, now);
  // The cards trace the frames; the chip adds what they cannot see.
  if (trace_enabled()) trace("CHIP RF field %s at %.1f us", on ? "on" : "off", now);
  if (!on) {
    if (phase_ == Phase::Sending) tx_lost_ = true;
    if (phase_ == Phase::Receiving) heard_ = false;  // the card lost its power
  } else if (phase_ == Phase::TxWaitRF) {
    start_tx(frame_, frame_from_fifo_, now);
  }
}

// The FIFO content as one frame: the last byte cut to TxLastBits, CRC_A
// appended with TxCRCEn, enciphered while MFCrypto1On.  An empty FIFO gives
// an empty frame: nothing reaches the field, but the transmission counts as
// done (TxIRq, timer start) -- the datasheet does not say what the chip does.
void ChipModel::start_send(double now) {
  AirFrame f;
  const std::size_t n = std::min(fifo_.level(), kAirMaxBytes);
  for (std::size_t i = 0; i < n; ++i) f.data[i] = fifo_.peek(i);
  const unsigned last_bits = regs_[BitFramingReg] & TxLastBitsMask;
  f.bits = n == 0 ? 0 : (last_bits ? (n - 1) * 8 + last_bits : n * 8);
  if (f.bits % 8) f.data[n - 1] = std::uint8_t(f.data[n - 1] & ((1u << (f.bits % 8)) - 1));
  if ((regs_[TxModeReg] & TxCRCEn) && n > 0 && f.bits + 16 <= kAirMaxBytes * 8) {
    const std::uint16_t crc = CrcUnit::compute(f.data, n, regs_[ModeReg] & CRCPresetMask, regs_[ModeReg] & MSBFirst);
    for (unsigned i = 0; i < 16; ++i) put_bit(f.data, f.bits + i, (crc >> i) & 1);
    f.bits += 16;
  }
  f.session = crypto_on_ ? session_ : 0;
  frame_fifo_bytes_ = n;
  start_tx(f, true, now);
}

void ChipModel::start_tx(const AirFrame &frame, bool from_fifo, double now) {
  frame_ = frame;
  frame_from_fifo_ = from_fifo;
  fifo_bytes_sent_ = 0;
  tx_lost_ = false;
  if (!rf_on() && (regs_[ModeReg] & TxWaitRF)) {
    phase_ = Phase::TxWaitRF;  // starts when a driver is switched on
    return;
  }
  phase_ = Phase::Sending;
  tx_start_us_ = now;
  tx_end_us_ = now + (frame.bits ? air_time_us(frame.bits) : 0.0);
}

// Each byte leaves the FIFO as its transmission begins.
void ChipModel::pop_sent_bytes(double now) {
  if (!frame_from_fifo_) return;
  std::size_t due = frame_fifo_bytes_;
  if (now < tx_end_us_) due = std::min(due, std::size_t(std::floor((now - tx_start_us_) / kByteUs)) + 1);
  bool changed = false;
  while (fifo_bytes_sent_ < due) {
    if (!fifo_.empty()) {
      fifo_.pop();
      changed = true;
    }
    ++fifo_bytes_sent_;
  }
  if (changed) fifo_changed();
}

// Last bit sent: TxIRq (not during MFAuthent), timer start with TAuto, the
// cards' answer is fixed now and heard later at its own times.
void ChipModel::finish_tx(double t) {
  pop_sent_bytes(kNever);
  if (command_ != MFAuthent) set_irq(TxIRq);
  start_timer_auto(t);
  AirReply reply;
  if (frame_.bits > 0 && rf_on() && !tx_lost_) {
    reply = field_.exchange(frame_, t);
  }
  if (command_ == Transmit) {
    end_command(true);
    return;
  }
  // Receiver start-up: the receive error bits and the collision position.
  error_ &= std::uint8_t(~(CollErr | CRCErr | ParityErr | ProtocolErr));
  coll_ = CollPosNotValid;
  phase_ = Phase::Receiving;
  reply_ = reply;
  reply_.bits = std::min(reply_.bits, kAirMaxBytes * 8);
  heard_ = false;
  rx_timer_stop_ = false;
  if (!reply_.answered || (command_flags_ & RcvOff)) return;
  if ((regs_[RxModeReg] & RxNoErr) && reply_.bits < 4) return;  // ignored, receiver stays on
  heard_ = true;
  rx_start_us_ = t + std::max(0.0, reply_.delay_us);
  rx_end_us_ = rx_start_us_ + air_time_us(reply_.bits);
  rx_timer_stop_ = (regs_[TModeReg] & TAuto) && !(regs_[RxModeReg] & RxMultiple) && reply_.bits >= 4;
}

// End of the answer: into the FIFO, RxIRq (also when the answer was faulty;
// the datasheet leaves that open), Transceive waits for the next StartSend.
void ChipModel::finish_rx(double t) {
  heard_ = false;
  if (command_ == MFAuthent) {
    auth_answer(t);
    return;
  }
  set_error(store_reply(reply_));
  set_irq(RxIRq);
  if (command_ == Receive) end_command(true);
  else phase_ = Phase::WaitStartSend;
}

// Stores an answer in the FIFO from bit RxAlign of the first byte on and
// returns the error bits it shows.
std::uint8_t ChipModel::store_reply(const AirReply &reply) {
  std::uint8_t err = 0;
  std::uint8_t data[kAirMaxBytes] = {};
  std::size_t bits = reply.bits;
  std::copy(reply.data, reply.data + kAirMaxBytes, data);

  // An answer enciphered under another Crypto1 state than the chip's (or
  // plain while MFCrypto1On, or enciphered while it is off) deciphers to
  // garbage whose parity bits do not match: ParityErr, bytes scrambled.
  const std::uint64_t expected = crypto_on_ ? session_ : 0;
  if (reply.session != expected) {
    err |= ParityErr;
    std::uint64_t k = reply.session ^ expected;
    for (std::uint8_t &b : data) b ^= std::uint8_t(splitmix64(k));
  }
  if (reply.parity_error) err |= ParityErr;
  if (reply.protocol_error) err |= ProtocolErr;

  const unsigned align = (regs_[BitFramingReg] & RxAlignMask) >> 4;
  if (reply.collision) {
    err |= CollErr;
    // The collided bit is stored as 1 (its value is not given by the
    // datasheet); with ValuesAfterColl = 0 every later bit is 0.
    if (reply.coll_bit < bits) put_bit(data, reply.coll_bit, true);
    if (!(regs_[CollReg] & ValuesAfterColl))
      for (std::size_t i = reply.coll_bit + 1; i < bits; ++i) put_bit(data, i, false);
    // CollPos counts the bit positions of the received frame as stored,
    // from 1, RxAlign included; 32 reads 00h; beyond 32 the position
    // cannot be shown and CollPosNotValid stays 1.
    const std::size_t pos = align + reply.coll_bit + 1;
    coll_ = pos <= 32 ? std::uint8_t(pos & CollPosMask) : CollPosNotValid;
  }

  if (regs_[RxModeReg] & RxCRCEn) {
    // The CRC bytes are checked and not stored; a frame too short or not
    // whole bytes cannot carry a CRC and is a CRCErr.
    if (bits % 8 != 0 || bits < 16) {
      err |= CRCErr;
    } else {
      const std::size_t n = bits / 8;
      const std::uint16_t crc =
          CrcUnit::compute(data, n - 2, regs_[ModeReg] & CRCPresetMask, regs_[ModeReg] & MSBFirst);
      if (data[n - 2] != std::uint8_t(crc & 0xFF) || data[n - 1] != std::uint8_t(crc >> 8)) err |= CRCErr;
      bits -= 16;
    }
  }

  const std::size_t total = align + bits;
  for (std::size_t byte = 0; byte < (total + 7) / 8; ++byte) {
    std::uint8_t v = 0;
    for (std::size_t p = byte * 8; p < byte * 8 + 8 && p < total; ++p)
      if (p >= align && get_bit(data, p - align)) v = std::uint8_t(v | (1u << (p % 8)));
    fifo_push(v);
  }
  rx_last_bits_ = std::uint8_t(total % 8);
  return err;
}

}  // namespace sim
