// A host on the emulated chip's registers, for the card tests that go
// through the chip: Transceive with the FIFO, BitFramingReg, ErrorReg,
// CollReg and ControlReg's RxLastBits as the programs use them.
#pragma once

#include "chip.h"
#include "reader.h"
#include "registers.h"

namespace sim::test {

using namespace rc;

// A host on the chip's registers with the programs' bring-up (CRC_A preset,
// 15.5 ms TAuto timer, 100 % ASK, antenna on).
class ChipReader {
 public:
  explicit ChipReader(CardField &field) : chip_(field, ChipOptions{}) {
    w(ModeReg, 0x3D);
    w(TReloadRegL, 0x1E);
    w(TModeReg, 0x8D);
    w(TPrescalerReg, 0x3E);
    w(TxASKReg, 0x40);
    w(TxControlReg, 0x83);
  }

  struct Rx {
    bool answered = false;
    std::uint8_t error = 0;
    std::uint8_t coll = 0;
    std::uint8_t last_bits = 0;  // ControlReg RxLastBits: valid bits of the last byte (0: all 8)
    Bytes fifo;
  };

  // One Transceive of `bits` bits of `data`; waits until RxIRq or TimerIRq.
  Rx transceive(const Bytes &data, std::size_t bits, std::uint8_t rx_align = 0) {
    w(CommandReg, Idle);
    w(ComIrqReg, 0x7F);
    w(FIFOLevelReg, FlushBuffer);
    for (std::size_t i = 0; i < (bits + 7) / 8; ++i) w(FIFODataReg, data[i]);
    const std::uint8_t framing = std::uint8_t(rx_align << 4 | (bits % 8));
    w(CommandReg, Transceive);
    w(BitFramingReg, std::uint8_t(StartSend | framing));
    Rx rx;
    for (int i = 0; i < 100; ++i) {
      now_ += 250;
      const std::uint8_t irq = r(ComIrqReg);
      if (irq & RxIRq) {
        rx.answered = true;
        break;
      }
      if (irq & TimerIRq) break;
    }
    w(BitFramingReg, 0x00);
    if (!rx.answered) return rx;
    rx.error = r(ErrorReg);
    rx.coll = r(CollReg);
    rx.last_bits = std::uint8_t(r(ControlReg) & 0x07);
    rx.fifo.resize(r(FIFOLevelReg));
    for (std::uint8_t &b : rx.fifo) b = r(FIFODataReg);
    return rx;
  }

  Rx wupa() { return transceive({0x52}, 7); }

  // SELECT of one cascade level; the SAK byte, or -1 without a clean answer.
  int select(int level, const Bytes &cl) {
    Bytes f = {sel(level), 0x70};
    f.insert(f.end(), cl.begin(), cl.end());
    const Rx rx = transceive(with_crc(f), 72);
    if (!rx.answered || rx.error || rx.fifo.size() != 3 || with_crc({rx.fifo[0]}) != rx.fifo) return -1;
    return rx.fifo[0];
  }

  void hlta() { transceive(with_crc({0x50, 0x00}), 32); }

  // WUPA and SELECT of every cascade level of `uid`; true once the last SAK
  // comes back without the cascade bit.  A card that did not match stays
  // READY and ignores the next WUPA (it falls back to IDLE/HALT): send HLTA.
  bool activate(const Bytes &uid) {
    w(Status2Reg, 0x00);  // MFCrypto1On off, as a reader does before it selects again
    if (!wupa().answered) return false;
    const int levels = uid.size() == 10 ? 3 : uid.size() == 7 ? 2 : 1;
    for (int l = 1; l <= levels; ++l) {
      const int sak = select(l, cascade(uid, l));
      if (sak < 0 || (l < levels) != bool(sak & 0x04)) return false;
    }
    return true;
  }

  // MFAuthent with `key` for `block` (code 60h key A, 61h key B); true once
  // Status2Reg shows MFCrypto1On.
  bool auth(std::uint8_t code, std::uint8_t block, const std::uint8_t key[6], const Bytes &uid4) {
    w(CommandReg, Idle);
    w(ComIrqReg, 0x7F);
    w(FIFOLevelReg, FlushBuffer);
    w(FIFODataReg, code);
    w(FIFODataReg, block);
    for (int i = 0; i < 6; ++i) w(FIFODataReg, key[i]);
    for (int i = 0; i < 4; ++i) w(FIFODataReg, uid4[std::size_t(i)]);
    w(CommandReg, MFAuthent);
    for (int i = 0; i < 100; ++i) {
      now_ += 250;
      if ((r(CommandReg) & 0x0F) == Idle || (r(ComIrqReg) & TimerIRq)) break;
    }
    return r(Status2Reg) & MFCrypto1On;
  }
  void crypto_off() { w(Status2Reg, 0x00); }

  // A command with CRC_A appended by the host (the chip's TxCRCEn is off).
  Rx command(const Bytes &bytes) { return transceive(with_crc(bytes), (bytes.size() + 2) * 8); }

  std::uint8_t r(std::uint8_t reg) { return chip_.read(reg, now_); }
  void w(std::uint8_t reg, std::uint8_t v) { chip_.write(reg, v, now_); }

 private:
  Chip chip_;
  double now_ = 0;
};

}  // namespace sim::test
