// Test double of the driver's bus: it plays the MFRC522 behind
// rc522_bus_read/rc522_bus_write (rc522_bus.h) and records every access.
//
// Reads are answered, in this order of precedence, by
//   1. the script of that register (values queued with script(), one per read),
//   2. the chip model, when a card responder is installed with chip():
//      FIFO, FlushBuffer, Set1/Set2 flag registers, CalcCRC (CRC_A),
//      Transceive on StartSend and MFAuthent on the command write,
//   3. the register memory, which keeps every value written (or set()).
// The usleep calls of the code under test are recorded as well, and do not sleep.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace fake {

enum class Op : char { Read = 'R', Write = 'W', Sleep = 'S' };

struct Access {
  Op op;
  std::uint8_t reg;     // 0 for Sleep
  std::uint32_t value;  // value read or written; microseconds for Sleep
  bool operator==(const Access &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Access &a);

inline Access R(std::uint8_t reg, std::uint8_t value) { return {Op::Read, reg, value}; }
inline Access W(std::uint8_t reg, std::uint8_t value) { return {Op::Write, reg, value}; }
inline Access S(std::uint32_t us) { return {Op::Sleep, 0, us}; }

// What the card (and the chip's receiver) make of one frame.
struct Answer {
  std::vector<std::uint8_t> bytes;  // into the FIFO
  std::uint8_t last_bits = 0;       // ControlReg RxLastBits
  std::uint8_t irq = 0x30;          // ComIrqReg afterwards (RxIRq | IdleIRq by default)
  std::uint8_t error = 0x00;        // ErrorReg afterwards
  bool crypto1 = false;             // MFAuthent: set Status2Reg MFCrypto1On
};
// "answer 04 00 (last bits 0), ComIrqReg 0x30, ErrorReg 0x00"
void PrintTo(const Answer &a, std::ostream *os);
// An ACK / NAK of MIFARE Classic: 4 bits.
inline Answer Ack(std::uint8_t nibble = 0x0A) { return {{nibble}, 4}; }
// Timer expired, nothing received.
inline Answer NoAnswer() { return {{}, 0, 0x01}; }

// A frame the model has sent (Transceive) or handed to MFAuthent.
struct Frame {
  std::uint8_t command;
  std::uint8_t tx_last_bits;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Frame &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Frame &f);

using Responder = std::function<Answer(const Frame &)>;

void reset();  // empty log, scripts and frames; every register 0; no chip model
void set(std::uint8_t reg, std::uint8_t value);
std::uint8_t get(std::uint8_t reg);
void script(std::uint8_t reg, std::vector<std::uint8_t> values);
void script_repeat(std::uint8_t reg, std::uint8_t value, int count);
void chip(Responder responder);

const std::vector<Access> &log();
void clear_log();
const std::vector<Frame> &frames();
// The log without sleeps, filtered to one register.
std::vector<Access> accesses_of(std::uint8_t reg);
std::vector<std::uint8_t> fifo_writes();  // every value written to FIFODataReg, in order

std::uint16_t crc_a(const std::vector<std::uint8_t> &data);

// Called by rc522_bus_read / rc522_bus_write and the usleep double.
std::uint8_t bus_read(std::uint8_t reg);
void bus_write(std::uint8_t reg, std::uint8_t value);
void record_sleep(std::uint32_t us);

}  // namespace fake
