// Command engine: CommandReg, the commands, and the scheduling of the events
// of a running command in virtual time.
#include <algorithm>
#include <cmath>

#include "chip_model.h"
#include "mix.h"
#include "trace.h"

namespace sim {

using namespace rc;

namespace {

// Wake-up from soft power-down: the oscillator start delay td = 1024 clocks
// of 27.12 MHz (the datasheet's figure for the chip becoming addressable).
constexpr double kWakeUpUs = 1024.0 / 27.12;
// MFAuthent: pause between the end of the card's nT and the start of the
// reader's {nR, aR}; the minimum frame delay PICC -> PCD.
constexpr double kAuthGapUs = 87.0;
constexpr std::size_t kAuthArgBytes = 12;
constexpr std::size_t kMemBytes = 25;
constexpr std::size_t kRandomIdBytes = 10;
// Session of a crypto unit that stays on (CryptoFault): no card derives it.
constexpr std::uint64_t kStuckSession = 0xC1F0C1F0DEADC0DEull;

}  // namespace

ChipModel::ChipModel(Field &field, const ChipOptions &options) : field_(field), options_(options) { reset_registers(); }

std::uint8_t ChipModel::read(std::uint8_t r, double now_us) {
  advance(now_us);
  return read_register(r, now_us);
}

void ChipModel::write(std::uint8_t r, std::uint8_t value, double now_us) {
  advance(now_us);
  write_register(r, value, now_us);
}

// Power-on (supply or NRSTPD back): as SoftReset, and the internal buffer,
// which SoftReset keeps, is cleared (its power-up content is not given; 00h
// here).  A crypto fault ends with it.
void ChipModel::power_on_reset(double now_us) {
  advance(now_us);
  crypto_fault_ = CryptoFault::None;
  reset_registers();
  std::fill(std::begin(internal_buffer_), std::end(internal_buffer_), std::uint8_t(0));
  update_rf(now_us);
  if (trace_enabled()) trace("CHIP power-on reset at %.1f us", now_us);
}

void ChipModel::set_crypto_fault(CryptoFault fault, double now_us) {
  advance(now_us);
  crypto_fault_ = fault;
  if (fault != CryptoFault::None) {
    crypto_on_ = true;
    session_ = kStuckSession;
  }
  if (trace_enabled())
    trace("CHIP crypto unit %s at %.1f us", fault == CryptoFault::None ? "released" : "stays on", now_us);
}

void ChipModel::set_crypto(bool on, std::uint64_t session) {
  if (!on && crypto_fault_ != CryptoFault::None) return;  // the fault holds MFCrypto1On
  crypto_on_ = on;
  session_ = on ? session : 0;
}

// Runs every event due up to `now` in time order: the ends of frames sent
// and received, the timer stopping on an answer, the timer's expiry.
void ChipModel::advance(double now) {
  for (;;) {
    const double te = next_engine_event();
    const double tt = timer_.expiry();
    if (te <= tt) {
      if (te > now) break;
      engine_event(te);
    } else {
      if (tt > now) break;
      timer_expired(tt, std::min(now, te));
    }
  }
  if (phase_ == Phase::Sending) pop_sent_bytes(now);
}

double ChipModel::next_engine_event() const {
  switch (phase_) {
    case Phase::Sending: return tx_end_us_;
    case Phase::Receiving:
      if (!heard_) return kNever;
      // The timer stops once the start bit and 4 data bits are in.
      return rx_timer_stop_ ? rx_start_us_ + 5.0 * kEtuUs : rx_end_us_;
    case Phase::AuthGap: return gap_end_us_;
    case Phase::SelfTest: return self_test_end_us_;
    default: return kNever;
  }
}

void ChipModel::engine_event(double t) {
  switch (phase_) {
    case Phase::Sending: finish_tx(t); break;
    case Phase::Receiving:
      if (rx_timer_stop_) {
        rx_timer_stop_ = false;
        timer_.stop(t);
      } else {
        finish_rx(t);
      }
      break;
    case Phase::AuthGap: {
      // Second pass: {nR, aR} enciphered under the new session.  aR stands
      // for the reader's answer to nT; the cards judge the frame by its
      // session, which already depends on the key, the UID and both nonces.
      AirFrame f;
      std::uint8_t nr[4];
      random_bytes(nr, 4);
      auth_nr_ = load_be32(nr);
      auth_session_ = crypto_session(auth_key_, auth_uid_, auth_nt_, auth_nr_);
      store_be32(f.data, auth_nr_);
      store_be32(f.data + 4, std::uint32_t(auth_session_ >> 32));
      f.bits = 64;
      f.session = auth_session_;
      auth_step_ = 2;
      start_tx(f, false, t);
      break;
    }
    case Phase::SelfTest: finish_self_test(); break;
    default: break;
  }
}

// TimerIRq at every expiry.  With TAutoRestart the timer reloads and runs
// again, setting TimerIRq at each expiry (the datasheet's timer section reads
// so); expiries up to `until` collapse into one, the flag being a latch.
void ChipModel::timer_expired(double t, double until) {
  set_irq(TimerIRq);
  if (trace_enabled()) trace("CHIP TimerIRq at %.1f us", t);
  timer_.expire();
  if (timer_.running() && timer_.expiry() <= until) {
    const double period = timer_.expiry() - t;
    const double skip = std::floor((until - t) / period) - 1;
    if (skip > 0) timer_.skip_periods(skip);
  }
}

void ChipModel::start_timer_auto(double t) {
  if (regs_[TModeReg] & TAuto) start_timer_now(t);
}

void ChipModel::start_timer_now(double t) {
  const std::uint16_t prescaler = std::uint16_t((regs_[TModeReg] & TPrescalerHiMask) << 8 | regs_[TPrescalerReg]);
  const std::uint16_t reload = std::uint16_t(regs_[TReloadRegH] << 8 | regs_[TReloadRegL]);
  timer_.start(t, reload, Timer::tick_us(prescaler, regs_[DemodReg] & TPrescalEven), regs_[TModeReg] & TAutoRestart);
}

void ChipModel::random_bytes(std::uint8_t *out, std::size_t n) {
  // Reproducible runs; the chip's own generator is not known.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(splitmix64(rng_) >> 56);
}

void ChipModel::write_command(std::uint8_t value, double now) {
  // Writing the whole byte sets RcvOff and PowerDown as written.  PowerDown
  // 1 -> 0 starts the wake-up, during which the bit still reads 1.  Soft
  // power-down itself is not modelled further: the chip keeps working.
  const bool was_down = command_flags_ & PowerDown;
  command_flags_ = value & (RcvOff | PowerDown);
  if (was_down && !(value & PowerDown)) wake_up_until_ = now + kWakeUpUs;
  const std::uint8_t cmd = value & CommandMask;
  if (cmd == NoCmdChange) return;
  start_command(cmd, now);
}

void ChipModel::end_command(bool set_idle_irq) {
  phase_ = Phase::None;
  heard_ = false;
  auth_step_ = 0;
  command_ = Idle;
  if (set_idle_irq) set_irq(IdleIRq);
}

void ChipModel::start_command(std::uint8_t cmd, double now) {
  // A new command interrupts the running one; the FIFO is not touched.
  // The running command's own code written again counts as new (a timed-out
  // Transceive restarts, waiting for StartSend): the data sheet does not say
  // whether the same code does; chosen, and rc522d's idle poll relies on it.
  phase_ = Phase::None;
  heard_ = false;
  rx_timer_stop_ = false;
  auth_step_ = 0;
  if (cmd != Idle) error_ &= TempErr;  // every error bit but TempErr clears on a command start
  command_ = cmd;
  switch (cmd) {
    case Idle: return;  // no IdleIRq when the host stops a command itself
    case Mem:
      phase_ = Phase::WaitArgs;
      on_host_fifo_input(now);
      return;
    case GenerateRandomID:
      random_bytes(internal_buffer_, kRandomIdBytes);
      end_command(true);
      return;
    case CalcCRC:
      crc_.start(regs_[ModeReg] & CRCPresetMask, regs_[ModeReg] & MSBFirst);
      crc_ready_ = false;
      self_test_ran_ = false;
      self_test_input_.clear();
      on_host_fifo_input(now);
      return;
    case Transmit: start_send(now); return;
    case Receive:
      // Receiver on; the field only carries answers to frames this chip
      // sends, so a lone Receive hears nothing.
      coll_ = CollPosNotValid;
      phase_ = Phase::Receiving;
      return;
    case Transceive: phase_ = Phase::WaitStartSend; return;
    case MFAuthent:
      phase_ = Phase::WaitArgs;
      on_host_fifo_input(now);
      return;
    case SoftReset: soft_reset(now); return;
    default:  // reserved codes: back to Idle, as a command that ended by itself
      end_command(true);
      return;
  }
}

// CalcCRC takes every byte as it arrives; Mem and MFAuthent start once
// their arguments are complete.
void ChipModel::on_host_fifo_input(double now) {
  if (command_ == CalcCRC && self_test_mode()) {
    self_test_input(now);
    return;
  }
  if (command_ == CalcCRC) {
    while (!fifo_.empty()) {
      crc_.feed(fifo_.pop());
      fifo_changed();
    }
    // The coprocessor's time per byte is not given by the datasheet; here
    // the result is ready by the host's next access.
    crc_ready_ = true;
    div_irq_ |= CRCIRq;
    return;
  }
  if (phase_ != Phase::WaitArgs) return;
  if (command_ == Mem) {
    if (fifo_.empty()) {  // read back: the internal buffer into the FIFO
      for (std::uint8_t b : internal_buffer_) fifo_push(b);
      end_command(true);
    } else if (fifo_.level() >= kMemBytes) {
      for (std::uint8_t &b : internal_buffer_) b = fifo_.pop();
      fifo_changed();
      end_command(true);
    }
  } else if (command_ == MFAuthent && fifo_.level() >= kAuthArgBytes) {
    start_mfauthent(now);
  }
}

// MFAuthent: 60h/61h, block, key[6], UID[4] from the FIFO; first pass AUTH
// plain (also when a session is already on: nested authentication is not
// modelled, the old session ends here).
void ChipModel::start_mfauthent(double now) {
  std::uint8_t args[kAuthArgBytes];
  for (std::uint8_t &b : args) b = fifo_.pop();
  fifo_changed();
  std::copy(args + 2, args + 8, auth_key_);
  std::copy(args + 8, args + 12, auth_uid_);
  set_crypto(false, 0);
  AirFrame f;
  f.data[0] = args[0];
  f.data[1] = args[1];
  const std::uint16_t crc = crc_a(f.data, 2);
  f.data[2] = std::uint8_t(crc & 0xFF);
  f.data[3] = std::uint8_t(crc >> 8);
  f.bits = 32;
  auth_step_ = 1;
  start_tx(f, false, now);
}

// An answer during MFAuthent: nT after the first pass, aT after the second.
// nT is read MSB first (first byte on air = bits 31-24), as are nR and aR.
// A faulty answer ends the command with the error bit, ErrIRq and IdleIRq
// (the datasheet names ProtocolErr for a wrong byte count but not what the
// command does next; ending it lets the host see the error at once).
void ChipModel::auth_answer(double t) {
  const std::uint64_t expected = auth_step_ == 1 ? 0 : auth_session_;
  std::uint8_t err = 0;
  if (reply_.collision) err |= CollErr;
  if (reply_.parity_error || reply_.session != expected) err |= ParityErr;
  if (reply_.protocol_error || reply_.bits != 32) err |= ProtocolErr;
  if (err) {
    set_error(err);
    end_command(true);
    return;
  }
  if (auth_step_ == 1) {
    auth_nt_ = load_be32(reply_.data);
    phase_ = Phase::AuthGap;
    gap_end_us_ = t + kAuthGapUs;
    return;
  }
  set_crypto(true, auth_session_);
  end_command(true);
}

// All registers to their reset values, FIFO empty, antenna drivers off; the
// 25-byte internal buffer is kept.  The datasheet gives no duration for the
// reset: this model completes it within the write, so CommandReg reads 20h
// (RcvOff, Idle) from the very next access.  A real chip read within the
// reset may show 3Fh or 2Fh; nothing here depends on that window, and a
// modelled one would make the host's next writes (ModeReg...) race it.
// A crypto fault that outlasts SoftReset keeps MFCrypto1On through it.
void ChipModel::soft_reset(double now) {
  reset_registers();
  if (crypto_fault_ == CryptoFault::UntilSoftReset) crypto_fault_ = CryptoFault::None;
  if (crypto_fault_ == CryptoFault::UntilPowerOn) {
    crypto_on_ = true;
    session_ = kStuckSession;
  }
  update_rf(now);
}

}  // namespace sim

namespace sim {

// Status2Reg.ModemState from the phase and, while receiving, the times:
// RxWait (RxSelReg bit-clocks after sending), wait for data, receiving.
std::uint8_t ChipModel::modem_state(double now) const {
  switch (phase_) {
    case Phase::WaitStartSend: return ModemWaitStartSend;
    case Phase::TxWaitRF:
    case Phase::AuthGap: return ModemTxWait;
    case Phase::Sending: return ModemTransmitting;
    case Phase::Receiving:
      if (command_ != Receive && now < tx_end_us_ + (regs_[RxSelReg] & 0x3F) * kEtuUs) return ModemRxWait;
      if (heard_ && now >= rx_start_us_) return ModemReceiving;
      return ModemWaitData;
    default: return ModemIdle;
  }
}

}  // namespace sim
