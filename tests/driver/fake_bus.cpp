/*
 * Answers the driver's register traffic from one process-wide state and logs it in order. A read
 * takes the next scripted value, else asks the chip model if a responder is installed, else
 * returns the register memory. A write is logged and then either stored or interpreted by the
 * model. In the model, written bytes gather in a FIFO until a command consumes them; for
 * Transceive and MFAuthent they become a frame for the responder, whose answer sets the registers
 * the driver reads next. Tests have to call reset() first, because the state outlives each of
 * them.
 */
#include "fake_bus.h"

#include <array>
#include <deque>
#include <iomanip>
#include <map>

#include <unistd.h>

#include "rc522.h"
#include "rc522_bus.h"

namespace fake {
namespace {

struct State {
  std::vector<Access> log;
  std::vector<Frame> frames;
  // An 8-bit register number indexes all 256 entries, so no bounds check is needed.
  std::array<std::uint8_t, 256> mem{};
  std::map<std::uint8_t, std::deque<std::uint8_t>> scripts;
  std::deque<std::uint8_t> fifo;
  Responder responder;
};

// Built on first use, so it is ready even for a call made during static initialisation.
State &st() {
  static State s;
  return s;
}

// An empty std::function converts to false, so installing a responder is what switches the model
// on.
bool model() { return static_cast<bool>(st().responder); }

// Bit 7 chooses whether the bits written as 1 are set or cleared (ComIrqReg, DivIrqReg).
void set_or_clear(std::uint8_t reg, std::uint8_t value) {
  auto &m = st().mem[reg];
  const std::uint8_t bits = value & 0x7F;
  // With 0x14 stored, writing 0x04 leaves 0x10, and writing 0x84 then brings back 0x14.
  m = (value & 0x80) ? (m | bits) : (m & static_cast<std::uint8_t>(~bits));
}

void run(std::uint8_t command) {
  State &s = st();
  // The frame copies the FIFO before it is cleared, so that afterwards the FIFO holds the answer
  // alone.
  Frame f{command, static_cast<std::uint8_t>(s.mem[BitFramingReg] & 0x07),
          std::vector<std::uint8_t>(s.fifo.begin(), s.fifo.end())};
  s.fifo.clear();
  // Recorded before the responder runs, so a responder that looks at frames() already finds the
  // current frame there.
  s.frames.push_back(f);
  const Answer a = s.responder(f);
  // Replaces the whole register: flags left from before do not survive the command.
  s.mem[ComIrqReg] = a.irq;
  s.mem[ErrorReg] = a.error;
  // Only Transceive delivers bytes. After MFAuthent the FIFO stays empty, even if the answer
  // carries some.
  if (command == PCD_TRANSCEIVE) {
    s.fifo.assign(a.bytes.begin(), a.bytes.end());
    s.mem[ControlReg] = static_cast<std::uint8_t>((s.mem[ControlReg] & ~0x07) | (a.last_bits & 0x07));
  }
  if (a.crypto1) {
    s.mem[Status2Reg] |= 0x08;
  }
}

void model_write(std::uint8_t reg, std::uint8_t value) {
  State &s = st();
  switch (reg) {
    case ComIrqReg:
    case DivIrqReg: set_or_clear(reg, value); return;
    case FIFODataReg: s.fifo.push_back(value); return;
    case FIFOLevelReg:
      if (value & 0x80) s.fifo.clear();
      s.mem[reg] = value & 0x7F;
      return;
    case ControlReg:
      s.mem[reg] = value & 0x7F;  // TStopNow / TStartNow read as 0
      return;
    case CommandReg:
      s.mem[reg] = value;
      // The calculation finishes within the write itself, so the first poll of DivIrqReg already
      // sees bit 2.
      if (value == PCD_CALCCRC) {
        const std::uint16_t crc = crc_a(std::vector<std::uint8_t>(s.fifo.begin(), s.fifo.end()));
        s.fifo.clear();
        s.mem[CRCResultRegL] = static_cast<std::uint8_t>(crc & 0xFF);
        s.mem[CRCResultRegM] = static_cast<std::uint8_t>(crc >> 8);
        s.mem[DivIrqReg] |= 0x04;
      } else if (value == PCD_AUTHENT) {
        run(PCD_AUTHENT);
      }
      return;
    case BitFramingReg:
      s.mem[reg] = value;
      // The command must be in CommandReg before bit 7 is written here. Writing the register with
      // bit 7 clear sends nothing.
      if ((value & 0x80) && s.mem[CommandReg] == PCD_TRANSCEIVE) run(PCD_TRANSCEIVE);
      return;
    default: s.mem[reg] = value;
  }
}

std::uint8_t model_read(std::uint8_t reg) {
  State &s = st();
  if (reg == FIFODataReg) {
    if (s.fifo.empty()) return 0;
    const std::uint8_t v = s.fifo.front();
    s.fifo.pop_front();
    return v;
  }
  // Taken from the live FIFO, so the level falls with each byte read.
  if (reg == FIFOLevelReg) return static_cast<std::uint8_t>(s.fifo.size());
  return s.mem[reg];
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Access &a) {
  if (a.op == Op::Sleep) return os << "S(" << a.value << "us)";
  // setw holds for one output only and is therefore repeated. The register is cast so that it
  // prints as a number, not a character.
  return os << static_cast<char>(a.op) << "(0x" << std::hex << std::setw(2) << std::setfill('0')
            << static_cast<int>(a.reg) << ", 0x" << std::setw(2) << a.value << std::dec << ")";
}

std::ostream &operator<<(std::ostream &os, const Frame &f) {
  os << "cmd 0x" << std::hex << static_cast<int>(f.command) << " txlast " << static_cast<int>(f.tx_last_bits) << " [";
  for (auto b : f.bytes) os << " " << std::setw(2) << std::setfill('0') << static_cast<int>(b);
  return os << " ]" << std::dec;
}

void PrintTo(const Answer &a, std::ostream *os) {
  *os << (a.bytes.empty() ? "no answer" : "answer") << std::hex << std::setfill('0');
  for (auto b : a.bytes) *os << " " << std::setw(2) << static_cast<int>(b);
  *os << " (last bits " << static_cast<int>(a.last_bits) << "), ComIrqReg 0x" << std::setw(2) << static_cast<int>(a.irq)
      << ", ErrorReg 0x" << std::setw(2) << static_cast<int>(a.error) << (a.crypto1 ? ", MFCrypto1On" : "") << std::dec;
}

// Also drops the responder, so a test that wants the model must call chip() after this.
void reset() { st() = State{}; }
void set(std::uint8_t reg, std::uint8_t value) { st().mem[reg] = value; }
std::uint8_t get(std::uint8_t reg) { return st().mem[reg]; }
void script(std::uint8_t reg, std::vector<std::uint8_t> values) {
  auto &q = st().scripts[reg];
  q.insert(q.end(), values.begin(), values.end());
}
void script_repeat(std::uint8_t reg, std::uint8_t value, int count) {
  auto &q = st().scripts[reg];
  for (int i = 0; i < count; ++i) q.push_back(value);
}
void chip(Responder responder) { st().responder = std::move(responder); }

const std::vector<Access> &log() { return st().log; }
void clear_log() { st().log.clear(); }
const std::vector<Frame> &frames() { return st().frames; }

std::vector<Access> accesses_of(std::uint8_t reg) {
  std::vector<Access> out;
  for (const auto &a : st().log)
    if (a.op != Op::Sleep && a.reg == reg) out.push_back(a);
  return out;
}

std::vector<std::uint8_t> fifo_writes() {
  std::vector<std::uint8_t> out;
  for (const auto &a : st().log)
    if (a.op == Op::Write && a.reg == FIFODataReg) out.push_back(static_cast<std::uint8_t>(a.value));
  return out;
}

// CRC_A of ISO/IEC 14443-3: reflected CCITT polynomial, preset 0x6363, no final XOR.
std::uint16_t crc_a(const std::vector<std::uint8_t> &data) {
  // An empty input returns this preset. For 50 00 the value goes 0x6363, 0x037B, 0xCD57, sent low
  // byte first as 57 CD.
  std::uint16_t crc = 0x6363;
  for (std::uint8_t b : data) {
    b = static_cast<std::uint8_t>(b ^ (crc & 0xFF));
    b = static_cast<std::uint8_t>(b ^ (b << 4));
    crc = static_cast<std::uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
  }
  return crc;
}

std::uint8_t bus_read(std::uint8_t reg) {
  State &s = st();
  std::uint8_t v;
  auto it = s.scripts.find(reg);
  // A drained queue stays in the map, so it has to be tested for emptiness as well. A scripted
  // read bypasses the model: it takes nothing from the modelled FIFO.
  if (it != s.scripts.end() && !it->second.empty()) {
    v = it->second.front();
    it->second.pop_front();
  } else {
    v = model() ? model_read(reg) : s.mem[reg];
  }
  s.log.push_back(R(reg, v));
  return v;
}

void bus_write(std::uint8_t reg, std::uint8_t value) {
  State &s = st();
  // Logged before the model acts, so a responder finds the triggering write as the last log entry.
  s.log.push_back(W(reg, value));
  if (model()) {
    model_write(reg, value);
  } else {
    s.mem[reg] = value;
  }
}

void record_sleep(std::uint32_t us) { st().log.push_back(S(us)); }

}  // namespace fake

// The driver's bus: played by the double.
std::uint8_t rc522_bus_read(std::uint8_t reg) { return fake::bus_read(reg); }
void rc522_bus_write(std::uint8_t reg, std::uint8_t value) { fake::bus_write(reg, value); }

// The driver's pauses: recorded, not slept.
extern "C" int usleep(useconds_t us) {
  // Defined in the test program, this usleep is linked in place of the C library's, so pauses cost
  // no time yet keep their position in the log.
  fake::record_sleep(us);
  return 0;
}
