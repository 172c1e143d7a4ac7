// Register core: reset values, access type of each bit, host reads and writes.
#include <cstdio>

#include "chip_model.h"

namespace sim {

namespace {

using namespace rc;

// Value of each register after power-up and SoftReset, for the registers
// whose content is plain storage.  Reserved and test registers take the
// values read from a real version-2.0 chip (their content is not given by
// the datasheet): 23h = 88h, 25h = 87h, 3Bh = 88h, 3Ch = FFh, 3Eh = 03h,
// every other one 00h.
// clang-format off
constexpr std::uint8_t kReset[kRegisterCount] = {
    // 00   01    02    03    04    05    06    07    08    09    0A    0B    0C    0D    0E    0F
    0x00, 0x20, 0x80, 0x00, 0x14, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0xA0, 0x00,
    // 10   11    12    13    14    15    16    17    18    19    1A    1B    1C    1D    1E    1F
    0x00, 0x3F, 0x00, 0x00, 0x80, 0x00, 0x10, 0x84, 0x84, 0x4D, 0x00, 0x00, 0x62, 0x00, 0x00, 0xEB,
    // 20   21    22    23    24    25    26    27    28    29    2A    2B    2C    2D    2E    2F
    0x00, 0xFF, 0xFF, 0x88, 0x26, 0x87, 0x48, 0x88, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 30   31    32    33    34    35    36    37    38    39    3A    3B    3C    3D    3E    3F
    0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x88, 0xFF, 0x00, 0x03, 0x00,
};

// Bits the host can store with a plain write.  Registers with 00h here are
// either read-only (reserved, TestBusReg, VersionReg, TestADCReg,
// CRCResultReg, TCounterValReg) or handled bit by bit in write_register.
// Reserved bits inside configuration registers are stored as written: the
// datasheet only asks to write them with their reset value.
constexpr std::uint8_t kWritable[kRegisterCount] = {
    // 00   01    02    03    04    05    06    07    08    09    0A    0B    0C    0D    0E    0F
    0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x7F, 0x80, 0x00,
    // 10   11    12    13    14    15    16    17    18    19    1A    1B    1C    1D    1E    1F
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
    // 20   21    22    23    24    25    26    27    28    29    2A    2B    2C    2D    2E    2F
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
    // 30   31    32    33    34    35    36    37    38    39    3A    3B    3C    3D    3E    3F
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// clang-format on

}  // namespace

void ChipModel::reset_registers() {
  for (std::size_t r = 0; r < kRegisterCount; ++r) regs_[r] = kReset[r];
  command_ = Idle;
  command_flags_ = RcvOff;
  wake_up_until_ = 0;
  com_irq_ = kReset[ComIrqReg];
  div_irq_ = kReset[DivIrqReg];
  error_ = 0;
  rx_last_bits_ = 0;
  coll_ = kReset[CollReg] & ~ValuesAfterColl;
  crc_ready_ = true;
  crypto_on_ = false;
  session_ = 0;
  fifo_.flush();
  timer_.reset();
  crc_.reset();
  phase_ = Phase::None;
  heard_ = false;
  auth_step_ = 0;
  self_test_ran_ = false;
  self_test_input_.clear();
}

void ChipModel::set_error(std::uint8_t error_bits) {
  if (!error_bits) return;
  error_ |= error_bits;
  set_irq(ErrIRq);
}

void ChipModel::fifo_push(std::uint8_t value) {
  if (!fifo_.push(value)) {
    set_error(BufferOvfl);
    return;
  }
  fifo_changed();
}

// Status1Reg.LoAlert/HiAlert follow the level; the IRq bits latch them.
// This model sets LoAlertIRq/HiAlertIRq whenever a change of the FIFO level
// (or of WaterLevel) leaves the alert condition true, so a flag the host
// cleared comes back with the next FIFO access while the condition holds.
void ChipModel::fifo_changed() {
  const std::size_t level = fifo_.level();
  const std::size_t water = regs_[WaterLevelReg] & 0x3F;
  if (level <= water) set_irq(LoAlertIRq);
  if (Fifo::kSize - level <= water) set_irq(HiAlertIRq);
}

std::uint8_t ChipModel::status1(double now) const {
  (void)now;
  std::uint8_t v = 0;
  const std::uint16_t crc = crc_.result();
  if (crc == 0) v |= CRCOk;
  if (crc_ready_) v |= CRCReady;
  if ((com_irq_ & regs_[ComIEnReg] & 0x7F) || (div_irq_ & regs_[DivIEnReg] & DivIrqMask)) v |= IRq;
  if (timer_.running()) v |= TRunning;
  const std::size_t level = fifo_.level();
  const std::size_t water = regs_[WaterLevelReg] & 0x3F;
  if (Fifo::kSize - level <= water) v |= HiAlert;
  if (level <= water) v |= LoAlert;
  return v;
}

std::uint8_t ChipModel::read_register(std::uint8_t r, double now) {
  switch (r) {
    case CommandReg: {
      std::uint8_t flags = command_flags_;
      if (now < wake_up_until_) flags |= PowerDown;
      return std::uint8_t(flags | command_);
    }
    case ComIrqReg: return com_irq_;
    case DivIrqReg: return div_irq_;
    case ErrorReg: return error_;
    case Status1Reg: return status1(now);
    case Status2Reg:
      return std::uint8_t((regs_[Status2Reg] & (TempSensClear | I2CForceHS)) | (crypto_on_ ? MFCrypto1On : 0) |
                          modem_state(now));
    case FIFODataReg: {
      const bool had_data = !fifo_.empty();
      const std::uint8_t v = fifo_.pop();
      if (had_data) fifo_changed();
      return v;
    }
    case FIFOLevelReg: return std::uint8_t(fifo_.level());
    case ControlReg: return std::uint8_t(0x10 | rx_last_bits_);  // bit 4 is reserved and reads 1
    case BitFramingReg: return regs_[BitFramingReg] & 0x7F;      // StartSend reads 0
    case CollReg: return std::uint8_t((regs_[CollReg] & ValuesAfterColl) | coll_);
    case CRCResultRegM: return std::uint8_t(crc_.result() >> 8);
    case CRCResultRegL: return std::uint8_t(crc_.result() & 0xFF);
    case TCounterValRegH: return std::uint8_t(timer_.counter(now) >> 8);
    case TCounterValRegL: return std::uint8_t(timer_.counter(now) & 0xFF);
    case VersionReg: return options_.version;
    default: return r < kRegisterCount ? regs_[r] : 0x00;
  }
}

void ChipModel::write_register(std::uint8_t r, std::uint8_t value, double now) {
  if (r >= kRegisterCount) return;
  switch (r) {
    case CommandReg: write_command(value, now); return;
    case ComIrqReg:
      // Set1 = 1 sets the bits written as 1, Set1 = 0 clears them.
      if (value & Set1) com_irq_ |= value & 0x7F;
      else com_irq_ &= std::uint8_t(~value);
      return;
    case DivIrqReg:
      if (value & Set2) div_irq_ |= value & DivIrqMask;
      else div_irq_ &= std::uint8_t(~value);
      return;
    case Status2Reg:
      regs_[Status2Reg] = value & (TempSensClear | I2CForceHS);
      // MFCrypto1On can only be cleared by the host; a 1 changes nothing.
      if (!(value & MFCrypto1On)) set_crypto(false, 0);
      return;
    case FIFODataReg:
      // Writing the FIFO while MFAuthent runs its exchange, or between the
      // last bit sent and the last bit received, is a WrErr; the byte is
      // still stored.
      if ((command_ == MFAuthent && phase_ != Phase::WaitArgs && phase_ != Phase::None) ||
          (command_ == Transceive && phase_ == Phase::Receiving))
        set_error(WrErr);
      fifo_push(value);
      on_host_fifo_input(now);
      return;
    case FIFOLevelReg:
      if (value & FlushBuffer) {
        fifo_.flush();
        error_ &= std::uint8_t(~BufferOvfl);
        fifo_changed();
      }
      return;
    case WaterLevelReg:
      regs_[r] = value & kWritable[r];
      fifo_changed();
      return;
    case ControlReg:
      if (value & TStopNow) timer_.stop(now);
      else if (value & TStartNow) start_timer_now(now);
      return;
    case BitFramingReg:
      regs_[r] = value & kWritable[r];
      if ((value & StartSend) && command_ == Transceive && phase_ == Phase::WaitStartSend) start_send(now);
      return;
    case TxControlReg:
      regs_[r] = value;
      update_rf(now);
      return;
    default: regs_[r] = std::uint8_t((regs_[r] & ~kWritable[r]) | (value & kWritable[r])); return;
  }
}

}  // namespace sim
