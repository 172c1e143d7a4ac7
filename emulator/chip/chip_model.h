// The emulated chip's state and units.  registers.cpp: register core and
// host accesses; engine.cpp: command engine and event scheduling; rf.cpp: RF
// front-end (framing, transmission, reception, errors); selftest.cpp: the
// digital self test; fifo/timer/crc: the units of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "air.h"
#include "chip.h"
#include "crc.h"
#include "fifo.h"
#include "registers.h"
#include "timer.h"

namespace sim {

class ChipModel {
 public:
  ChipModel(Field &field, const ChipOptions &options);

  std::uint8_t read(std::uint8_t reg, double now_us);
  void write(std::uint8_t reg, std::uint8_t value, double now_us);
  void power_on_reset(double now_us);
  void set_crypto_fault(CryptoFault fault, double now_us);

  static constexpr std::size_t kInternalBufferSize = 25;
  // Duration of the digital self test from its input byte to the 64 bytes
  // in the FIFO.  The datasheet gives none; a host polls FIFOLevelReg.
  static constexpr double kSelfTestUs = 50.0;

 private:
  // What the command engine is doing.
  enum class Phase {
    None,           // no exchange in progress (Idle, CalcCRC, finished Transmit...)
    WaitArgs,       // Mem/MFAuthent waiting for their FIFO bytes
    WaitStartSend,  // Transceive waiting for BitFramingReg.StartSend
    TxWaitRF,       // transmitter waiting for the RF field (ModeReg.TxWaitRF)
    Sending,        // frame on the air until tx_end_us_
    Receiving,      // receiver on; an answer may be heard (rx_*)
    AuthGap,        // MFAuthent between the card's nT and the reader's {nR, aR}
    SelfTest,       // CalcCRC in self-test mode, result due at self_test_end_us_
  };

  // ---- register core (registers.cpp)
  void reset_registers();
  std::uint8_t read_register(std::uint8_t reg, double now);
  void write_register(std::uint8_t reg, std::uint8_t value, double now);
  std::uint8_t status1(double now) const;
  std::uint8_t modem_state(double now) const;
  void set_irq(std::uint8_t com_bits) { com_irq_ |= com_bits; }
  void set_error(std::uint8_t error_bits);
  void fifo_push(std::uint8_t value);  // by host or receiver; overflow -> BufferOvfl
  void fifo_changed();                 // alert flags after a level change
  std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }

  // ---- command engine and events (engine.cpp)
  void advance(double now);
  double next_engine_event() const;
  void engine_event(double t);
  void timer_expired(double t, double until);
  void write_command(std::uint8_t value, double now);
  void start_command(std::uint8_t cmd, double now);
  void end_command(bool set_idle_irq);
  void soft_reset(double now);
  void on_host_fifo_input(double now);  // CalcCRC input, waiting commands
  void start_mfauthent(double now);
  void auth_answer(double t);
  void start_timer_auto(double t);
  void start_timer_now(double t);
  void random_bytes(std::uint8_t *out, std::size_t n);
  void set_crypto(bool on, std::uint64_t session);  // MFCrypto1On, unless the fault holds it

  // ---- digital self test (selftest.cpp)
  bool self_test_mode() const { return (regs_[rc::AutoTestReg] & rc::SelfTestMask) == rc::SelfTestEnable; }
  void self_test_input(double now);
  void finish_self_test();

  // ---- RF front-end (rf.cpp)
  void update_rf(double now);
  void start_send(double now);  // StartSend / Transmit: frame from the FIFO
  void start_tx(const AirFrame &frame, bool from_fifo, double now);
  void pop_sent_bytes(double now);
  void finish_tx(double t);
  void finish_rx(double t);
  std::uint8_t store_reply(const AirReply &reply);  // -> ErrorReg bits found
  bool rf_on() const { return (regs_[rc::TxControlReg] & (rc::Tx1RFEn | rc::Tx2RFEn)) != 0; }

  Field &field_;
  ChipOptions options_;

  std::uint8_t regs_[rc::kRegisterCount] = {};  // stored bits of plain registers
  std::uint8_t command_ = rc::Idle;             // CommandReg Command[3:0]
  std::uint8_t command_flags_ = rc::RcvOff;     // CommandReg RcvOff, PowerDown
  double wake_up_until_ = 0;                    // PowerDown reads 1 until then
  std::uint8_t com_irq_ = 0;
  std::uint8_t div_irq_ = 0;
  std::uint8_t error_ = 0;
  std::uint8_t rx_last_bits_ = 0;
  std::uint8_t coll_ = rc::CollPosNotValid;  // CollReg bits 5-0
  bool crc_ready_ = true;
  bool crypto_on_ = false;
  std::uint64_t session_ = 0;  // Crypto1 session while MFCrypto1On
  bool rf_was_on_ = false;

  Fifo fifo_;
  Timer timer_;
  CrcUnit crc_;
  std::uint8_t internal_buffer_[kInternalBufferSize] = {};
  std::uint64_t rng_ = 0x2545F4914F6CDD1Dull;

  // Exchange in progress.
  Phase phase_ = Phase::None;
  AirFrame frame_;
  bool frame_from_fifo_ = false;
  std::size_t frame_fifo_bytes_ = 0;  // FIFO bytes the frame takes
  std::size_t fifo_bytes_sent_ = 0;
  double tx_start_us_ = 0;
  double tx_end_us_ = 0;
  bool tx_lost_ = false;  // the field went off while sending
  AirReply reply_;
  bool heard_ = false;          // an answer is on its way
  bool rx_timer_stop_ = false;  // the timer still has to stop on its 5th bit
  double rx_start_us_ = 0;
  double rx_end_us_ = 0;
  double gap_end_us_ = 0;

  // Digital self test of the running CalcCRC
  bool self_test_ran_ = false;
  std::vector<std::uint8_t> self_test_input_;
  double self_test_end_us_ = 0;

  CryptoFault crypto_fault_ = CryptoFault::None;

  // MFAuthent
  int auth_step_ = 0;  // 1: waiting for nT, 2: waiting for aT
  std::uint8_t auth_key_[6] = {};
  std::uint8_t auth_uid_[4] = {};
  std::uint32_t auth_nt_ = 0;
  std::uint32_t auth_nr_ = 0;
  std::uint64_t auth_session_ = 0;
};

}  // namespace sim
