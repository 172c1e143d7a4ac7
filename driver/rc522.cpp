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

// ComIEnReg / ComIrqReg bits
constexpr std::uint8_t IRqInv = 0x80;
constexpr std::uint8_t Set1 = 0x80;
constexpr std::uint8_t TxIEn = 0x40;
constexpr std::uint8_t RxIEn = 0x20;
constexpr std::uint8_t IdleIEn = 0x10;
constexpr std::uint8_t LoAlertIEn = 0x04;
constexpr std::uint8_t ErrIEn = 0x02;
constexpr std::uint8_t TimerIEn = 0x01;
constexpr std::uint8_t RxIRq = 0x20;
constexpr std::uint8_t IdleIRq = 0x10;
constexpr std::uint8_t TimerIRq = 0x01;
// DivIrqReg
constexpr std::uint8_t CRCIRq = 0x04;
// ErrorReg: BufferOvfl, CollErr, ParityErr, ProtocolErr
constexpr std::uint8_t ErrorMask = 0x1B;
// Status2Reg
constexpr std::uint8_t MFCrypto1On = 0x08;
// FIFOLevelReg
constexpr std::uint8_t FlushBuffer = 0x80;
// ControlReg
constexpr std::uint8_t TStopNow = 0x80;
constexpr std::uint8_t RxLastBits = 0x07;
// BitFramingReg
constexpr std::uint8_t StartSend = 0x80;
// CollReg
constexpr std::uint8_t ValuesAfterColl = 0x80;
// TxControlReg: Tx2RFEn | Tx1RFEn
constexpr std::uint8_t TxRFEn = 0x03;

constexpr int CommandWaitReads = 200;
constexpr int CrcWaitReads = 255;

constexpr std::uint8_t ISO_TYPE_A = 'A';
constexpr std::uint8_t MIFARE_ACK = 0x0A;
constexpr std::uint32_t ACK_BITS = 4;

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
  ::usleep(1);
  ::usleep(1);
  ::usleep(1);
  WriteEcho(CommandReg, PCD_RESETPHASE);
  ::usleep(1);
  WriteEcho(ModeReg, 0x3D);
  WriteEcho(TReloadRegL, 0x1E);
  WriteEcho(TReloadRegH, 0x00);
  WriteEcho(TModeReg, 0x8D);
  WriteEcho(TPrescalerReg, 0x3E);
  WriteEcho(TxASKReg, 0x40);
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
  WriteRawRC(ModeReg, 0x3D);
  WriteRawRC(RxSelReg, 0x86);
  WriteRawRC(RFCfgReg, 0x4F);
  WriteRawRC(TReloadRegL, 0x1E);
  WriteRawRC(TReloadRegH, 0x00);
  WriteRawRC(TModeReg, 0x8D);
  WriteRawRC(TPrescalerReg, 0x3E);
  delay_10ms(1);
  PcdAntennaOn();
  return STATUS_OK;
}

void delay_10ms(std::uint32_t count) {
  (void)count;  // always one 10 ms pause
  ::usleep(10000);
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
  WriteRawRC(BitFramingReg, 0x07);
  SetBitMask(TxControlReg, TxRFEn);
  buf[0] = req_code;
  const std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 1, buf, &bits);
  if (status == STATUS_OK && bits == 0x10) {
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
  WriteRawRC(BitFramingReg, 0x00);
  ClearBitMask(CollReg, ValuesAfterColl);
  buf[0] = PICC_ANTICOLL1;
  buf[1] = 0x20;
  std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 2, buf, &bits);
  if (status == STATUS_OK) {
    for (unsigned i = 0; i < 4; ++i) {
      pSnr[i] = buf[i];
      check ^= buf[i];
    }
    if (buf[4] != check) {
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
  buf[1] = 0x70;
  buf[6] = 0;
  for (unsigned i = 0; i < 4; ++i) {
    buf[2 + i] = pSnr[i];
    buf[6] ^= pSnr[i];
  }
  CalulateCRC(buf, 7, &buf[7]);
  ClearBitMask(Status2Reg, MFCrypto1On);
  const std::uint8_t status = PcdComMF522(PCD_TRANSCEIVE, buf, 9, buf, &bits);
  return (status == STATUS_OK && bits == 0x18) ? STATUS_OK : STATUS_ERR;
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
  for (unsigned i = 0; i < 6; ++i) {
    buf[2 + i] = pKey[i];
  }
  for (unsigned i = 0; i < 4; ++i) {
    buf[8 + i] = pSnr[i];
  }
  if (PcdComMF522(PCD_AUTHENT, buf, 12, buf, &bits) != STATUS_OK) {
    return STATUS_ERR;
  }
  return (ReadRawRC(Status2Reg) & MFCrypto1On) != 0 ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdRead(std::uint8_t addr, std::uint8_t *pData) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  const std::uint8_t status = SendCommand(PICC_READ, addr, buf, &bits);
  if (status == STATUS_OK && bits == 0x90) {
    for (unsigned i = 0; i < 16; ++i) {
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
  for (unsigned i = 0; i < 16; ++i) {
    buf[i] = pData[i];
  }
  CalulateCRC(buf, 16, &buf[16]);
  status = PcdComMF522(PCD_TRANSCEIVE, buf, 18, buf, &bits);
  return AckOk(status, bits, buf) ? STATUS_OK : STATUS_ERR;
}

std::uint8_t PcdValue(std::uint8_t dd_mode, std::uint8_t addr, std::uint8_t *pValue) {
  std::uint8_t buf[MAXRLEN] = {};
  std::uint32_t bits = 0;

  std::uint8_t status = SendCommand(dd_mode, addr, buf, &bits);
  if (!AckOk(status, bits, buf)) {
    return STATUS_ERR;
  }
  for (unsigned i = 0; i < 4; ++i) {
    buf[i] = pValue[i];
  }
  CalulateCRC(buf, 4, &buf[4]);
  // The card does not acknowledge the operand: no answer (STATUS_NOTAG) is fine.
  if (PcdComMF522(PCD_TRANSCEIVE, buf, 6, buf, &bits) == STATUS_ERR) {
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
  for (unsigned i = 0; i < 4; ++i) {
    buf[i] = 0x00;
  }
  CalulateCRC(buf, 4, &buf[4]);
  if (PcdComMF522(PCD_TRANSCEIVE, buf, 6, buf, &bits) == STATUS_ERR) {
    return STATUS_ERR;
  }
  status = SendCommand(PICC_TRANSFER, goaladdr, buf, &bits);
  return AckOk(status, bits, buf) ? STATUS_OK : STATUS_ERR;
}
