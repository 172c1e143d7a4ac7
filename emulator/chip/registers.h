// The emulator keeps its own register map on purpose, independent of the driver's, so a shared mistake cannot hide.
// Register addresses, bit masks and command codes of the MFRC522, with the
// datasheet's names.  Internal to the chip model and its tests.
#pragma once

#include <cstdint>

namespace sim::rc {

// Page 0: command and status
constexpr std::uint8_t CommandReg = 0x01;
constexpr std::uint8_t ComIEnReg = 0x02;
constexpr std::uint8_t DivIEnReg = 0x03;
constexpr std::uint8_t ComIrqReg = 0x04;
constexpr std::uint8_t DivIrqReg = 0x05;
constexpr std::uint8_t ErrorReg = 0x06;
constexpr std::uint8_t Status1Reg = 0x07;
constexpr std::uint8_t Status2Reg = 0x08;
// Each read removes a byte and can latch an alert flag, so even a debug read changes the chip's
// state.
constexpr std::uint8_t FIFODataReg = 0x09;
constexpr std::uint8_t FIFOLevelReg = 0x0A;
// Only the low six bits count. With the reset value 8, LoAlert holds at levels 0 to 8 and HiAlert
// at 56 to 64.
constexpr std::uint8_t WaterLevelReg = 0x0B;
constexpr std::uint8_t ControlReg = 0x0C;
constexpr std::uint8_t BitFramingReg = 0x0D;
// Split storage: regs_ supplies only ValuesAfterColl on a read, and the position bits come from
// coll_.
constexpr std::uint8_t CollReg = 0x0E;
// Page 1: command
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
// Page 2: configuration
constexpr std::uint8_t CRCResultRegM = 0x21;  // CRCResultReg high byte
constexpr std::uint8_t CRCResultRegL = 0x22;
constexpr std::uint8_t ModWidthReg = 0x24;
constexpr std::uint8_t RFCfgReg = 0x26;
constexpr std::uint8_t GsNReg = 0x27;
constexpr std::uint8_t CWGsPReg = 0x28;
constexpr std::uint8_t ModGsPReg = 0x29;
constexpr std::uint8_t TModeReg = 0x2A;
constexpr std::uint8_t TPrescalerReg = 0x2B;
constexpr std::uint8_t TReloadRegH = 0x2C;
constexpr std::uint8_t TReloadRegL = 0x2D;
constexpr std::uint8_t TCounterValRegH = 0x2E;
constexpr std::uint8_t TCounterValRegL = 0x2F;
// Page 3: test
constexpr std::uint8_t TestSel1Reg = 0x31;
constexpr std::uint8_t TestSel2Reg = 0x32;
constexpr std::uint8_t TestPinEnReg = 0x33;
constexpr std::uint8_t TestPinValueReg = 0x34;
constexpr std::uint8_t TestBusReg = 0x35;
constexpr std::uint8_t AutoTestReg = 0x36;
constexpr std::uint8_t VersionReg = 0x37;
constexpr std::uint8_t AnalogTestReg = 0x38;
constexpr std::uint8_t TestDAC1Reg = 0x39;
constexpr std::uint8_t TestDAC2Reg = 0x3A;
constexpr std::uint8_t TestADCReg = 0x3B;
// Sizes the reset and write-mask tables, so both need an entry for each address below it. Beyond
// it, writes are ignored and reads give 00h.
constexpr std::uint8_t kRegisterCount = 0x40;

// CommandReg
constexpr std::uint8_t RcvOff = 0x20;
constexpr std::uint8_t PowerDown = 0x10;
constexpr std::uint8_t CommandMask = 0x0F;

// Command codes
constexpr std::uint8_t Idle = 0x00;
constexpr std::uint8_t Mem = 0x01;
constexpr std::uint8_t GenerateRandomID = 0x02;
constexpr std::uint8_t CalcCRC = 0x03;
constexpr std::uint8_t Transmit = 0x04;
constexpr std::uint8_t NoCmdChange = 0x07;
constexpr std::uint8_t Receive = 0x08;
// Unlike Transmit and Receive, it does not end after its frame: a stored answer puts the phase
// back to WaitStartSend.
constexpr std::uint8_t Transceive = 0x0C;
// Its frames raise no TxIRq, and the answer goes to auth_answer instead of the FIFO.
constexpr std::uint8_t MFAuthent = 0x0E;
constexpr std::uint8_t SoftReset = 0x0F;

// ComIrqReg / ComIEnReg
constexpr std::uint8_t Set1 = 0x80;
// Shares bit 7 with Set1 but belongs to ComIEnReg; status1 masks it out, so it cannot count as an
// enabled interrupt.
constexpr std::uint8_t IRqInv = 0x80;
constexpr std::uint8_t TxIRq = 0x40;
constexpr std::uint8_t RxIRq = 0x20;
constexpr std::uint8_t IdleIRq = 0x10;
constexpr std::uint8_t HiAlertIRq = 0x08;
constexpr std::uint8_t LoAlertIRq = 0x04;
constexpr std::uint8_t ErrIRq = 0x02;
constexpr std::uint8_t TimerIRq = 0x01;

// DivIrqReg / DivIEnReg
constexpr std::uint8_t Set2 = 0x80;
constexpr std::uint8_t MfinActIRq = 0x10;
constexpr std::uint8_t CRCIRq = 0x04;
// Keeps a write with Set2 from latching Set2 itself: writing 0x84 sets only CRCIRq.
constexpr std::uint8_t DivIrqMask = MfinActIRq | CRCIRq;

// ErrorReg
constexpr std::uint8_t WrErr = 0x80;
constexpr std::uint8_t TempErr = 0x40;
// Survives the start of a reception, which clears just the four bits below; FlushBuffer or a
// register reset clears it.
constexpr std::uint8_t BufferOvfl = 0x10;
constexpr std::uint8_t CollErr = 0x08;
constexpr std::uint8_t CRCErr = 0x04;
constexpr std::uint8_t ParityErr = 0x02;
constexpr std::uint8_t ProtocolErr = 0x01;

// Status1Reg
constexpr std::uint8_t CRCOk = 0x40;
constexpr std::uint8_t CRCReady = 0x20;
// Computed at each read, not latched: it drops once the pending flags are cleared or disabled.
constexpr std::uint8_t IRq = 0x10;
constexpr std::uint8_t TRunning = 0x08;
constexpr std::uint8_t HiAlert = 0x02;
// Not exclusive with HiAlert: with a water level of 32 and 32 bytes stored, both are set.
constexpr std::uint8_t LoAlert = 0x01;

// Status2Reg
constexpr std::uint8_t TempSensClear = 0x80;
constexpr std::uint8_t I2CForceHS = 0x40;
constexpr std::uint8_t MFCrypto1On = 0x08;
constexpr std::uint8_t ModemStateMask = 0x07;

// ModemState values
constexpr std::uint8_t ModemIdle = 0;
constexpr std::uint8_t ModemWaitStartSend = 1;
constexpr std::uint8_t ModemTxWait = 2;
constexpr std::uint8_t ModemTransmitting = 3;
constexpr std::uint8_t ModemRxWait = 4;
constexpr std::uint8_t ModemWaitData = 5;
constexpr std::uint8_t ModemReceiving = 6;

// FIFOLevelReg
constexpr std::uint8_t FlushBuffer = 0x80;
// ControlReg
constexpr std::uint8_t TStopNow = 0x80;
// Loses to TStopNow: a write of 0xC0 only stops the timer.
constexpr std::uint8_t TStartNow = 0x40;
// The count includes the RxAlign offset, and 0 means the last byte is whole: 4 bits stored from
// bit 4 on give 0.
constexpr std::uint8_t RxLastBitsMask = 0x07;
// BitFramingReg
constexpr std::uint8_t StartSend = 0x80;
// Shifted right by 4 to get the first bit position: 0x30 puts the first received bit in bit 3.
constexpr std::uint8_t RxAlignMask = 0x70;
// 0 means a full last byte. With 7 and one FIFO byte, a 7-bit frame goes out and the top bit is
// cleared.
constexpr std::uint8_t TxLastBitsMask = 0x07;
// CollReg
constexpr std::uint8_t ValuesAfterColl = 0x80;
constexpr std::uint8_t CollPosNotValid = 0x20;
// Position 32 wraps to 0, so a zero here is a real position when CollPosNotValid is clear.
constexpr std::uint8_t CollPosMask = 0x1F;
// ModeReg
constexpr std::uint8_t MSBFirst = 0x80;
// With both drivers off, this holds the frame until update_rf sees the field come on; without it,
// the transmission runs its time and gets no answer.
constexpr std::uint8_t TxWaitRF = 0x20;
constexpr std::uint8_t CRCPresetMask = 0x03;
// TxModeReg / RxModeReg
constexpr std::uint8_t TxCRCEn = 0x80;
constexpr std::uint8_t RxCRCEn = 0x80;
// Answers under 4 bits are dropped before they reach the FIFO or raise RxIRq.
constexpr std::uint8_t RxNoErr = 0x08;
// While set, an answer does not request the automatic timer stop.
constexpr std::uint8_t RxMultiple = 0x04;
// TxControlReg
constexpr std::uint8_t Tx2RFEn = 0x02;
// Switching one driver while the other stays on is no field change, so the cards keep their power.
constexpr std::uint8_t Tx1RFEn = 0x01;
// DemodReg
constexpr std::uint8_t TPrescalEven = 0x10;
// AutoTestReg
constexpr std::uint8_t AmpRcv = 0x40;
constexpr std::uint8_t SelfTestMask = 0x0F;
constexpr std::uint8_t SelfTestEnable = 0x09;  // SelfTest[3:0] = 1001b: CalcCRC runs the digital self test
// TModeReg
constexpr std::uint8_t TAuto = 0x80;
constexpr std::uint8_t TAutoRestart = 0x10;
constexpr std::uint8_t TPrescalerHiMask = 0x0F;

}  // namespace sim::rc
