// MFRC522 reader chip driver and ISO/IEC 14443-3 type A / MIFARE Classic card commands.
//
// Every register access goes through ReadRawRC/WriteRawRC, which call the
// bus the program is linked with (rc522_bus.h).  The driver keeps no state:
// the chip's registers are its state.
#pragma once

#include <cstdint>

// ---- Registers (MFRC522 datasheet names) ----
constexpr std::uint8_t CommandReg = 0x01;
constexpr std::uint8_t ComIEnReg = 0x02;
constexpr std::uint8_t DivIEnReg = 0x03;
constexpr std::uint8_t ComIrqReg = 0x04;
constexpr std::uint8_t DivIrqReg = 0x05;
constexpr std::uint8_t ErrorReg = 0x06;
constexpr std::uint8_t Status1Reg = 0x07;
constexpr std::uint8_t Status2Reg = 0x08;
constexpr std::uint8_t FIFODataReg = 0x09;
constexpr std::uint8_t FIFOLevelReg = 0x0A;
constexpr std::uint8_t WaterLevelReg = 0x0B;
constexpr std::uint8_t ControlReg = 0x0C;
constexpr std::uint8_t BitFramingReg = 0x0D;
constexpr std::uint8_t CollReg = 0x0E;
constexpr std::uint8_t ModeReg = 0x11;
constexpr std::uint8_t TxModeReg = 0x12;
constexpr std::uint8_t RxModeReg = 0x13;
constexpr std::uint8_t TxControlReg = 0x14;
constexpr std::uint8_t TxASKReg = 0x15;
constexpr std::uint8_t TxSelReg = 0x16;
constexpr std::uint8_t RxSelReg = 0x17;
constexpr std::uint8_t RxThresholdReg = 0x18;
constexpr std::uint8_t DemodReg = 0x19;
constexpr std::uint8_t MfTxReg = 0x1C;
constexpr std::uint8_t MfRxReg = 0x1D;
constexpr std::uint8_t SerialSpeedReg = 0x1F;
constexpr std::uint8_t CRCResultRegM = 0x21;  // CRCResultReg high byte
constexpr std::uint8_t CRCResultRegL = 0x22;  // CRCResultReg low byte
constexpr std::uint8_t ModWidthReg = 0x24;
constexpr std::uint8_t RFCfgReg = 0x26;
constexpr std::uint8_t GsNReg = 0x27;
constexpr std::uint8_t CWGsPReg = 0x28;
constexpr std::uint8_t ModGsPReg = 0x29;
constexpr std::uint8_t TModeReg = 0x2A;
constexpr std::uint8_t TPrescalerReg = 0x2B;
constexpr std::uint8_t TReloadRegH = 0x2C;  // TReloadReg high byte
constexpr std::uint8_t TReloadRegL = 0x2D;  // TReloadReg low byte
constexpr std::uint8_t TCounterValRegH = 0x2E;
constexpr std::uint8_t TCounterValRegL = 0x2F;
constexpr std::uint8_t AutoTestReg = 0x36;
constexpr std::uint8_t VersionReg = 0x37;

// ---- Register bits (MFRC522 datasheet names) ----
// ComIEnReg
constexpr std::uint8_t IRqInv = 0x80;
constexpr std::uint8_t TxIEn = 0x40;
constexpr std::uint8_t RxIEn = 0x20;
constexpr std::uint8_t IdleIEn = 0x10;
constexpr std::uint8_t LoAlertIEn = 0x04;
constexpr std::uint8_t ErrIEn = 0x02;
constexpr std::uint8_t TimerIEn = 0x01;
// CommandReg: PowerDown, the Command field (bits 3-0)
constexpr std::uint8_t PowerDown = 0x10;
constexpr std::uint8_t CommandMask = 0x0F;
// ComIrqReg (Set1: bit 7 of the value written sets, else clears, the flags written as 1)
constexpr std::uint8_t Set1 = 0x80;
constexpr std::uint8_t RxIRq = 0x20;
constexpr std::uint8_t IdleIRq = 0x10;
constexpr std::uint8_t ErrIRq = 0x02;
constexpr std::uint8_t TimerIRq = 0x01;
// DivIrqReg
constexpr std::uint8_t CRCIRq = 0x04;
// ErrorReg
constexpr std::uint8_t BufferOvfl = 0x10;
constexpr std::uint8_t CollErr = 0x08;
constexpr std::uint8_t CRCErr = 0x04;
constexpr std::uint8_t ParityErr = 0x02;
constexpr std::uint8_t ProtocolErr = 0x01;
// Status2Reg
constexpr std::uint8_t MFCrypto1On = 0x08;
// FIFOLevelReg: FlushBuffer, the FIFOLevel field (bits 6-0)
constexpr std::uint8_t FlushBuffer = 0x80;
constexpr std::uint8_t FIFOLevelMask = 0x7F;
// ControlReg
constexpr std::uint8_t TStopNow = 0x80;
constexpr std::uint8_t RxLastBits = 0x07;
// BitFramingReg
constexpr std::uint8_t StartSend = 0x80;
// CollReg: ValuesAfterColl, CollPosNotValid, the CollPos field (bits 4-0)
constexpr std::uint8_t ValuesAfterColl = 0x80;
constexpr std::uint8_t CollPosNotValid = 0x20;
constexpr std::uint8_t CollPosMask = 0x1F;
// TxASKReg
constexpr std::uint8_t Force100ASK = 0x40;
// TxControlReg: the two antenna drivers
constexpr std::uint8_t Tx2RFEn = 0x02;
constexpr std::uint8_t Tx1RFEn = 0x01;

// ---- Chip commands (CommandReg bits 3-0) ----
constexpr std::uint8_t PCD_IDLE = 0x00;
constexpr std::uint8_t PCD_MEM = 0x01;  // Mem: FIFO <-> the 25-byte internal buffer
constexpr std::uint8_t PCD_CALCCRC = 0x03;
constexpr std::uint8_t PCD_TRANSCEIVE = 0x0C;
constexpr std::uint8_t PCD_AUTHENT = 0x0E;  // MFAuthent
constexpr std::uint8_t PCD_RESETPHASE = 0x0F;  // SoftReset

// ---- Card commands (ISO/IEC 14443-3 type A, MIFARE Classic) ----
constexpr std::uint8_t PICC_REQIDL = 0x26;     // REQA
constexpr std::uint8_t PICC_REQALL = 0x52;     // WUPA
constexpr std::uint8_t PICC_ANTICOLL1 = 0x93;  // SEL, cascade level 1
constexpr std::uint8_t PICC_AUTHENT1A = 0x60;
constexpr std::uint8_t PICC_AUTHENT1B = 0x61;
constexpr std::uint8_t PICC_READ = 0x30;
constexpr std::uint8_t PICC_WRITE = 0xA0;
constexpr std::uint8_t PICC_DECREMENT = 0xC0;
constexpr std::uint8_t PICC_INCREMENT = 0xC1;
constexpr std::uint8_t PICC_RESTORE = 0xC2;
constexpr std::uint8_t PICC_TRANSFER = 0xB0;
constexpr std::uint8_t PICC_HALT = 0x50;

// ---- Status byte ----
constexpr std::uint8_t STATUS_OK = 0x00;
constexpr std::uint8_t STATUS_ERR = 0xFE;
constexpr std::uint8_t STATUS_NOTAG = 0xFF;

// The answer buffer of PcdComMF522 and the frame buffer of every card command.
constexpr unsigned MAXRLEN = 18;

// ---- Register access and chip bring-up ----
std::uint8_t ReadRawRC(std::uint8_t reg);
void WriteRawRC(std::uint8_t reg, std::uint8_t value);
void SetBitMask(std::uint8_t reg, std::uint8_t mask);
void ClearBitMask(std::uint8_t reg, std::uint8_t mask);
std::uint8_t PcdReset();
void PcdAntennaOn();
void PcdAntennaOff();
std::uint8_t M500PcdConfigISOType(std::uint8_t type);
void delay_10ms(std::uint32_t count);

// ---- Command engine and CRC coprocessor ----
std::uint8_t PcdComMF522(std::uint8_t command, std::uint8_t *inData, std::uint8_t inLen,
                         std::uint8_t *outData, std::uint32_t *outBits);
void CalulateCRC(std::uint8_t *inData, std::uint8_t len, std::uint8_t *outData);

// ---- Card activation ----
std::uint8_t PcdRequest(std::uint8_t req_code, std::uint8_t *pTagType);
std::uint8_t PcdAnticoll(std::uint8_t *pSnr);
std::uint8_t PcdSelect(std::uint8_t *pSnr);
std::uint8_t PcdHalt();

// ---- MIFARE Classic memory operations ----
std::uint8_t PcdAuthState(std::uint8_t auth_mode, std::uint8_t addr, std::uint8_t *pKey, std::uint8_t *pSnr);
std::uint8_t PcdRead(std::uint8_t addr, std::uint8_t *pData);
std::uint8_t PcdWrite(std::uint8_t addr, std::uint8_t *pData);
std::uint8_t PcdValue(std::uint8_t dd_mode, std::uint8_t addr, std::uint8_t *pValue);
std::uint8_t PcdBakValue(std::uint8_t sourceaddr, std::uint8_t goaladdr);
