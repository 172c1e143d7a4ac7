// MFRC522 reader chip driver and ISO/IEC 14443-3 type A / MIFARE Classic card commands.
//
// Compiled once for every program.  ReadRawRC/WriteRawRC reach the chip
// through rc522_bus_read/rc522_bus_write (rc522_bus.h), and PcdReset prints
// its echo lines in the format rc522_echo_format (rc522_echo.h); the program
// links the provider of each.
#include "rc522.h"

#include <cstdio>

#include <unistd.h>

#include "rc522_bus.h"
#include "rc522_echo.h"

namespace {

// ---- The values the bring-up writes (MFRC522 datasheet fields) ----
// ModeReg: TxWaitRF, PolMFin, CRCPreset 01b = preset 0x6363, the CRC_A of
// ISO/IEC 14443-3 (MSBFirst 0; the reserved bits 4 and 2 written as 1).
constexpr std::uint8_t MODE_CRC_A = 0x3D;
// TModeReg: TAuto, so the timer starts by itself at the end of every
// transmission; TPrescaler_Hi = 0xD.
constexpr std::uint8_t TMODE_TAUTO_PRESCALER_HI = 0x8D;
// TPrescalerReg: TPrescaler_Lo; with TPrescaler_Hi the prescaler is 0xD3E =
// 3390, a tick of (2 * 3390 + 1) / 13.56 MHz, about 0.5 ms.
constexpr std::uint8_t TPRESCALER_LO = 0x3E;
// TReloadReg: reload value 30, a time-out of (30 + 1) ticks, about 15.5 ms
// after each transmission, after which TimerIRq says that no card answered.
constexpr std::uint8_t TRELOAD_HI = 0x00;
constexpr std::uint8_t TRELOAD_LO = 0x1E;
// TxASKReg: Force100ASK, the 100 % ASK modulation that type A cards expect.
constexpr std::uint8_t TXASK_FORCE_100_ASK = 0x40;
// RxSelReg: UARTSel 10b (the internal analog receiver's modulated signal),
// RxWait 6 bit clocks of receiver dead time after a transmission.
constexpr std::uint8_t RXSEL_ANALOG_RXWAIT_6 = 0x86;
// RFCfgReg: RxGain 100b, 33 dB receiver gain (bits 3-0 written as 1111b).
constexpr std::uint8_t RFCFG_RXGAIN_33DB = 0x4F;

// The reset sequence pauses 1 us three times before SoftReset and once after
// it: four usleep(1) calls, part of the system calls every program makes.
constexpr useconds_t RESET_PAUSE_US = 1;
constexpr useconds_t DELAY_10MS_US = 10000;

// ---- Frames ----
// BitFramingReg TxLastBits: REQA/WUPA is a 7-bit short frame; the other
// frames are whole bytes.
constexpr std::uint8_t TX_LAST_BITS_SHORT_FRAME = 0x07;
constexpr std::uint8_t TX_LAST_BITS_WHOLE_BYTES = 0x00;
// NVB (number of valid bits) of cascade level 1: anticollision sends SEL and
// NVB only (2 bytes, no serial bit known); SELECT sends all 7 bytes (SEL,
// NVB, the 4 serial bytes and BCC).
constexpr std::uint8_t NVB_ANTICOLL = 0x20;
constexpr std::uint8_t NVB_SELECT = 0x70;
// Answer lengths in bits, as the command engine reports them.
constexpr std::uint32_t ATQA_BITS = 16;  // 2 bytes
constexpr std::uint32_t SAK_BITS = 24;   // SAK and its CRC_A
constexpr std::uint32_t READ_BITS = 144;  // 16 data bytes and their CRC_A
constexpr std::uint32_t ACK_BITS = 4;    // the MIFARE Classic ACK/NAK nibble
constexpr std::uint8_t MIFARE_ACK = 0x0A;

constexpr unsigned SERIAL_BYTES = 4;  // cascade level 1
constexpr unsigned KEY_BYTES = 6;
constexpr unsigned BLOCK_BYTES = 16;
constexpr unsigned VALUE_BYTES = 4;
constexpr unsigned AUTH_FRAME_BYTES = 2 + KEY_BYTES + SERIAL_BYTES;  // code, block, key, serial

// The ErrorReg bits that fail a command; CRCErr, TempErr, WrErr and bit 5 are ignored.
constexpr std::uint8_t ErrorMask = BufferOvfl | CollErr | ParityErr | ProtocolErr;
constexpr std::uint8_t TxRFEn = Tx2RFEn | Tx1RFEn;  // both antenna drivers

// Busy-wait bounds, in register reads.
constexpr int CommandWaitReads = 200;
constexpr int CrcWaitReads = 255;

constexpr std::uint8_t ISO_TYPE_A = 'A';

// Writes a register and prints the value written next to the value read back.
void WriteEcho(std::uint8_t reg, std::uint8_t value) {
  WriteRawRC(reg, value);
  std::printf(rc522_echo_format, value, ReadRawRC(reg));
}

// A 4-bit answer whose low nibble is the MIFARE Classic ACK.
bool AckOk(std::uint8_t status, std::uint32_t bits, const std::uint8_t *answer) {
  return status == STATUS_OK && bits == ACK_BITS && (answer[0] & 0x0F) == MIFARE_ACK;
}

// Sends a two-byte command (code, block) with its CRC_A through Transceive.
std::uint8_t SendCommand(std::uint8_t code, std::uint8_t addr, std::uint8_t *buf, std::uint32_t *bits) {
  buf[0] = code;
  buf[1] = addr;
  CalulateCRC(buf, 2, &buf[2]);
  return PcdComMF522(PCD_TRANSCEIVE, buf, 4, buf, bits);
}

}  // namespace

// ---- Register access and chip bring-up ----

std::uint8_t ReadRawRC(std::uint8_t reg) { return rc522_bus_read(reg); }

void WriteRawRC(std::uint8_t reg, std::uint8_t value) { rc522_bus_write(reg, value); }

void SetBitMask(std::uint8_t reg, std::uint8_t mask) {
  const std::uint8_t value = ReadRawRC(reg);
  WriteRawRC(reg, static_cast<std::uint8_t>(value | mask));
}

void ClearBitMask(std::uint8_t reg, std::uint8_t mask) {
  const std::uint8_t value = ReadRawRC(reg);
  WriteRawRC(reg, static_cast<std::uint8_t>(value & static_cast<std::uint8_t>(~mask)));
}

std::uint8_t PcdReset() {
  ::usleep(RESET_PAUSE_US);
  ::usleep(RESET_PAUSE_US);
  ::usleep(RESET_PAUSE_US);
  WriteEcho(CommandReg, PCD_RESETPHASE);
  ::usleep(RESET_PAUSE_US);
  WriteEcho(ModeReg, MODE_CRC_A);
  WriteEcho(TReloadRegL, TRELOAD_LO);
  WriteEcho(TReloadRegH, TRELOAD_HI);
  WriteEcho(TModeReg, TMODE_TAUTO_PRESCALER_HI);
  WriteEcho(TPrescalerReg, TPRESCALER_LO);
  WriteEcho(TxASKReg, TXASK_FORCE_100_ASK);
  return STATUS_OK;
}

void PcdAntennaOn() {
  const std::uint8_t value = ReadRawRC(TxControlReg);
  if ((value & TxRFEn) == 0) {
    SetBitMask(TxControlReg, TxRFEn);
  }
}

void PcdAntennaOff() { ClearBitMask(TxControlReg, TxRFEn); }

std::uint8_t M500PcdConfigISOType(std::uint8_t type) {
  if (type != ISO_TYPE_A) {
    return STATUS_NOTAG;
  }
  ClearBitMask(Status2Reg, MFCrypto1On);
  WriteRawRC(ModeReg, MODE_CRC_A);
  WriteRawRC(RxSelReg, RXSEL_ANALOG_RXWAIT_6);
  WriteRawRC(RFCfgReg, RFCFG_RXGAIN_33DB);
  WriteRawRC(TReloadRegL, TRELOAD_LO);
  WriteRawRC(TReloadRegH, TRELOAD_HI);
  WriteRawRC(TModeReg, TMODE_TAUTO_PRESCALER_HI);
  WriteRawRC(TPrescalerReg, TPRESCALER_LO);
  delay_10ms(1);
  PcdAntennaOn();
  return STATUS_OK;
}

void delay_10ms(std::uint32_t count) {
  (void)count;  // always one 10 ms pause
  ::usleep(DELAY_10MS_US);
}

// ---- Command engine and CRC coprocessor ----

std::uint8_t PcdComMF522(std::uint8_t command, std::uint8_t *inData, std::uint8_t inLen,
                         std::uint8_t *outData, std::uint32_t *outBits) {
  std::uint8_t status = STATUS_ERR;
  std::uint8_t irqEn = 0x00;
  std::uint8_t waitFor = 0x00;
  if (command == PCD_TRANSCEIVE) {
    irqEn = TxIEn | RxIEn | IdleIEn | LoAlertIEn | ErrIEn | TimerIEn;
    waitFor = RxIRq | IdleIRq;
  } else if (command == PCD_AUTHENT) {
    irqEn = IdleIEn | ErrIEn;
    waitFor = IdleIRq;
  }

  WriteRawRC(ComIEnReg, static_cast<std::uint8_t>(irqEn | IRqInv));
  ClearBitMask(ComIrqReg, Set1);
  WriteRawRC(CommandReg, PCD_IDLE);
  SetBitMask(FIFOLevelReg, FlushBuffer);
  for (unsigned i = 0; i < inLen; ++i) {
    WriteRawRC(FIFODataReg, inData[i]);
  }
  WriteRawRC(CommandReg, command);
  if (command == PCD_TRANSCEIVE) {
    SetBitMask(BitFramingReg, StartSend);
  }

  int left = CommandWaitReads;
  std::uint8_t flags = 0;
  for (;;) {
    flags = ReadRawRC(ComIrqReg);
    --left;
    if (left == 0 || (flags & TimerIRq) != 0 || (flags & waitFor) != 0) {
      break;
    }
  }
  ClearBitMask(BitFramingReg, StartSend);

  if (left != 0 && (ReadRawRC(ErrorReg) & ErrorMask) == 0) {
    status = STATUS_OK;
    if ((flags & irqEn & TimerIEn) != 0) {
      status = STATUS_NOTAG;
    }
    if (command == PCD_TRANSCEIVE) {
      std::uint8_t level = ReadRawRC(FIFOLevelReg);
      const std::uint8_t lastBits = ReadRawRC(ControlReg) & RxLastBits;
      if (lastBits != 0) {
        *outBits = (static_cast<std::uint32_t>(level) - 1u) * 8u + lastBits;
      } else {
        *outBits = static_cast<std::uint32_t>(level) * 8u;
      }
      if (level == 0) {
        level = 1;
      }
      if (level > MAXRLEN) {
        level = MAXRLEN;
      }
      for (unsigned i = 0; i < level; ++i) {
        outData[i] = ReadRawRC(FIFODataReg);
      }
    }
  }

  SetBitMask(ControlReg, TStopNow);
  WriteRawRC(CommandReg, PCD_IDLE);
  return status;
}

void CalulateCRC(std::uint8_t *inData, std::uint8_t len, std::uint8_t *outData) {
  ClearBitMask(DivIrqReg, CRCIRq);
  WriteRawRC(CommandReg, PCD_IDLE);
  SetBitMask(FIFOLevelReg, FlushBuffer);
  for (unsigned i = 0; i < len; ++i) {
    WriteRawRC(FIFODataReg, inData[i]);
  }
  WriteRawRC(CommandReg, PCD_CALCCRC);

  int left = CrcWaitReads;
  for (;;) {
    const std::uint8_t flags = ReadRawRC(DivIrqReg);
    --left;
    if (left == 0 || (flags & CRCIRq) != 0) {
      break;
    }
  }
  outData[0] = ReadRawRC(CRCResultRegL);
  outData[1] = ReadRawRC(CRCResultRegM);
}

// ---- Card activation ----

std::uint8_t PcdRequest(std::uint8_t req_code, std::uint8_t *pTagType) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  ClearBitMask(Status2Reg, MFCrypto1On);
  WriteRawRC(BitFramingReg, TX_LAST_BITS_SHORT_FRAME);
  SetBitMask(TxControlReg, TxRFEn);
  buf[0] = req_code;
  const std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 1, buf, &bits);
  if (status == STATUS_OK && bits == ATQA_BITS) {
    pTagType[0] = buf[0];
    pTagType[1] = buf[1];
    return STATUS_OK;
  }
  return STATUS_ERR;
}

std::uint8_t PcdAnticoll(std::uint8_t *pSnr) {
  // Cleared first, so that an answer shorter than serial and BCC is
  // checked against zeros rather than against what the stack held.
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;
  std::uint8_t check = 0;

  ClearBitMask(Status2Reg, MFCrypto1On);
  WriteRawRC(BitFramingReg, TX_LAST_BITS_WHOLE_BYTES);
  ClearBitMask(CollReg, ValuesAfterColl);
  buf[0] = PICC_ANTICOLL1;
  buf[1] = NVB_ANTICOLL;
  std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 2, buf, &bits);
  if (status == STATUS_OK) {
    for (unsigned i = 0; i < SERIAL_BYTES; ++i) {
      pSnr[i] = buf[i];
      check ^= buf[i];
    }
    if (buf[SERIAL_BYTES] != check) {
      status = STATUS_ERR;
    }
  }
  SetBitMask(CollReg, ValuesAfterColl);
  return status;
}

std::uint8_t PcdSelect(std::uint8_t *pSnr) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  buf[0] = PICC_ANTICOLL1;
  buf[1] = NVB_SELECT;
  buf[6] = 0;
  for (unsigned i = 0; i < SERIAL_BYTES; ++i) {
    buf[2 + i] = pSnr[i];
    buf[6] ^= pSnr[i];
  }
  CalulateCRC(buf, 7, &buf[7]);
  ClearBitMask(Status2Reg, MFCrypto1On);
  const std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 9, buf, &bits);
  return (status == STATUS_OK && bits == SAK_BITS) ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdHalt() {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  buf[0] = PICC_HALT;
  buf[1] = 0x00;
  CalulateCRC(buf, 2, &buf[2]);
  (void)PcdComMF522(PCD_TRANSCEIVE, buf, 4, buf, &bits);  // a halted card does not answer
  return STATUS_OK;
}

// ---- MIFARE Classic memory operations ----

std::uint8_t PcdAuthState(std::uint8_t auth_mode, std::uint8_t addr, std::uint8_t *pKey, std::uint8_t *pSnr) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  buf[0] = auth_mode;
  buf[1] = addr;
  for (unsigned i = 0; i < KEY_BYTES; ++i) {
    buf[2 + i] = pKey[i];
  }
  for (unsigned i = 0; i < SERIAL_BYTES; ++i) {
    buf[2 + KEY_BYTES + i] = pSnr[i];
  }
  if (PcdComMF522(PCD_AUTHENT, buf, AUTH_FRAME_BYTES, buf, &bits) != STATUS_OK) {
    return STATUS_ERR;
  }
  return (ReadRawRC(Status2Reg) & MFCrypto1On) != 0 ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdRead(std::uint8_t addr, std::uint8_t *pData) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  const std::uint8_t status = SendCommand(PICC_READ, addr, buf, &bits);
  if (status == STATUS_OK && bits == READ_BITS) {
    for (unsigned i = 0; i < BLOCK_BYTES; ++i) {
      pData[i] = buf[i];
    }
    return STATUS_OK;
  }
  return STATUS_ERR;
}

std::uint8_t PcdWrite(std::uint8_t addr, std::uint8_t *pData) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  std::uint8_t status = SendCommand(PICC_WRITE, addr, buf, &bits);
  if (!AckOk(status, bits, buf)) {
    return STATUS_ERR;
  }
  for (unsigned i = 0; i < BLOCK_BYTES; ++i) {
    buf[i] = pData[i];
  }
  CalulateCRC(buf, BLOCK_BYTES, &buf[BLOCK_BYTES]);
  status = PcdComMF522(PCD_TRANSCEIVE, buf, BLOCK_BYTES + 2, buf, &bits);
  return AckOk(status, bits, buf) ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdValue(std::uint8_t dd_mode, std::uint8_t addr, std::uint8_t *pValue) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  std::uint8_t status = SendCommand(dd_mode, addr, buf, &bits);
  if (!AckOk(status, bits, buf)) {
    return STATUS_ERR;
  }
  for (unsigned i = 0; i < VALUE_BYTES; ++i) {
    buf[i] = pValue[i];
  }
  CalulateCRC(buf, VALUE_BYTES, &buf[VALUE_BYTES]);
  // The card does not acknowledge the operand: no answer (STATUS_NOTAG) is fine.
  if (PcdComMF522(PCD_TRANSCEIVE, buf, VALUE_BYTES + 2, buf, &bits) == STATUS_ERR) {
    return STATUS_ERR;
  }
  status = SendCommand(PICC_TRANSFER, addr, buf, &bits);
  return AckOk(status, bits, buf) ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdBakValue(std::uint8_t sourceaddr, std::uint8_t goaladdr) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  std::uint8_t status = SendCommand(PICC_RESTORE, sourceaddr, buf, &bits);
  if (!AckOk(status, bits, buf)) {
    return STATUS_ERR;
  }
  // RESTORE's operand: four bytes the card does not use.
  for (unsigned i = 0; i < VALUE_BYTES; ++i) {
    buf[i] = 0x00;
  }
  CalulateCRC(buf, VALUE_BYTES, &buf[VALUE_BYTES]);
  if (PcdComMF522(PCD_TRANSCEIVE, buf, VALUE_BYTES + 2, buf, &bits) == STATUS_ERR) {
    return STATUS_ERR;
  }
  status = SendCommand(PICC_TRANSFER, goaladdr, buf, &bits);
  return AckOk(status, bits, buf) ? STATUS_OK : STATUS_ERR;
}
