// Fuzzes the card operations of the driver against a chip whose register
// reads come from the fuzz input.
//
// Input: byte 0 picks the operation, bytes 1-8 its arguments, the rest are
// the values of the register reads in the order the driver makes them (0
// once the input is used up).  Every buffer handed to the driver is a heap
// block of exactly the size the operation is documented to use, so a single
// byte outside it is an AddressSanitizer report.  The fake bus checks the
// read bounds of the command engine and of the CRC wait as the operation
// runs, and the register numbers it is given; the harness checks the status
// byte and the buffers the operation must leave untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "rc522.h"
#include "rc522_bus.h"

namespace {

constexpr unsigned kMaxRegister = 0x3F;
constexpr unsigned kCommandWaitReads = 200;  // ComIrqReg polls per command
constexpr unsigned kCrcWaitReads = 255;      // DivIrqReg polls per CRC
constexpr unsigned kAnswerBytesMax = MAXRLEN;

struct Bus {
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  // ComIrqReg reads since the write that opens a command (ComIEnReg);
  // DivIrqReg reads between the start of CalcCRC and the result read.
  unsigned comirq_reads = 0;
  bool crc_waiting = false;
  unsigned divirq_reads = 0;
  unsigned fifo_reads = 0;
  unsigned engine_calls = 0;
  unsigned crc_calls = 0;
  unsigned long accesses = 0;
} bus;

[[noreturn]] void fail(const char *what, unsigned value) {
  std::fprintf(stderr, "fuzz_driver_ops: %s (%u)\n", what, value);
  std::abort();
}

void check_register(std::uint8_t reg) {
  if (reg > kMaxRegister) {
    fail("register number outside 0x00-0x3F", reg);
  }
}

}  // namespace

std::uint8_t rc522_bus_read(std::uint8_t reg) {
  check_register(reg);
  ++bus.accesses;
  if (reg == ComIrqReg && ++bus.comirq_reads > kCommandWaitReads + 1) {  // + ClearBitMask's read
    fail("ComIrqReg read more often than the command bound allows", bus.comirq_reads);
  }
  if (reg == CRCResultRegL) {
    bus.crc_waiting = false;
  }
  if (reg == DivIrqReg && bus.crc_waiting && ++bus.divirq_reads > kCrcWaitReads) {
    fail("DivIrqReg read more often than the CRC bound allows", bus.divirq_reads);
  }
  if (reg == FIFODataReg && ++bus.fifo_reads > kAnswerBytesMax) {
    fail("more answer bytes read from the FIFO than the answer buffer holds", bus.fifo_reads);
  }
  return bus.pos < bus.size ? bus.data[bus.pos++] : 0;
}

void rc522_bus_write(std::uint8_t reg, std::uint8_t value) {
  check_register(reg);
  ++bus.accesses;
  if (reg == ComIEnReg) {  // first access of every PcdComMF522
    ++bus.engine_calls;
    bus.comirq_reads = 0;
    bus.fifo_reads = 0;
  }
  if (reg == DivIrqReg) {  // ClearBitMask(DivIrqReg) opens every CalulateCRC
    ++bus.crc_calls;
  }
  if (reg == CommandReg && value == PCD_CALCCRC) {
    bus.crc_waiting = true;
    bus.divirq_reads = 0;
  }
}

// PcdReset and delay_10ms pause with usleep; the fuzzer has no use for the pauses.
extern "C" int usleep(useconds_t) { return 0; }

namespace {

template <std::size_t N>
std::unique_ptr<std::uint8_t[]> buffer(const std::uint8_t (&init)[N]) {
  auto p = std::make_unique<std::uint8_t[]>(N);
  std::memcpy(p.get(), init, N);
  return p;
}

void expect_status(std::uint8_t status, bool notag_allowed) {
  if (status != STATUS_OK && status != STATUS_ERR && !(notag_allowed && status == STATUS_NOTAG)) {
    fail("status byte outside the documented values", status);
  }
}

void expect_untouched(const std::uint8_t *p, const std::uint8_t *before, std::size_t n, const char *what) {
  if (std::memcmp(p, before, n) != 0) {
    fail(what, 0);
  }
}

// Most engine calls and CRC calculations one operation may make.
struct Budget {
  unsigned engines;
  unsigned crcs;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // PcdReset prints its echo lines; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("fuzz_driver_ops: /dev/null");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) {
    return -1;
  }
  const std::uint8_t op = data[0] % 13;
  const std::uint8_t *arg = data + 1;
  bus = Bus{};
  bus.data = data + 9;
  bus.size = size - 9;

  const std::uint8_t pattern[18] = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0, 0x11,
                                    0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  Budget budget{0, 0};
  switch (op) {
    case 0: {  // PcdRequest: 2-byte card-type buffer, written only on success
      auto type = std::make_unique<std::uint8_t[]>(2);
      std::memcpy(type.get(), pattern, 2);
      const std::uint8_t st = PcdRequest(arg[0], type.get());
      expect_status(st, false);
      if (st != STATUS_OK) expect_untouched(type.get(), pattern, 2, "PcdRequest wrote the card type on failure");
      budget = {1, 0};
      break;
    }
    case 1: {  // PcdAnticoll: 4-byte serial buffer
      auto snr = std::make_unique<std::uint8_t[]>(4);
      std::memcpy(snr.get(), pattern, 4);
      const std::uint8_t st = PcdAnticoll(snr.get());
      expect_status(st, true);
      if (st == STATUS_NOTAG) expect_untouched(snr.get(), pattern, 4, "PcdAnticoll wrote the serial without an answer");
      budget = {1, 0};
      break;
    }
    case 2: {
      auto snr = buffer<4>({arg[0], arg[1], arg[2], arg[3]});
      expect_status(PcdSelect(snr.get()), false);
      budget = {1, 1};
      break;
    }
    case 3:
      expect_status(PcdHalt(), false);
      budget = {1, 1};
      break;
    case 4: {  // PcdAuthState: 6 key bytes and 4 serial bytes, read only
      auto key = buffer<6>({arg[2], arg[3], arg[4], arg[5], arg[6], arg[7]});
      auto snr = buffer<4>({arg[4], arg[5], arg[6], arg[7]});
      expect_status(PcdAuthState(arg[0], arg[1], key.get(), snr.get()), false);
      budget = {1, 0};
      break;
    }
    case 5: {  // PcdRead: 16-byte block, written only on success
      auto block = std::make_unique<std::uint8_t[]>(16);
      std::memcpy(block.get(), pattern, 16);
      const std::uint8_t st = PcdRead(arg[0], block.get());
      expect_status(st, false);
      if (st != STATUS_OK) expect_untouched(block.get(), pattern, 16, "PcdRead wrote the block on failure");
      budget = {1, 1};
      break;
    }
    case 6: {
      auto block = buffer<16>({arg[0], arg[1], arg[2], arg[3], arg[4], arg[5], arg[6], arg[7], arg[0], arg[1], arg[2],
                               arg[3], arg[4], arg[5], arg[6], arg[7]});
      expect_status(PcdWrite(arg[0], block.get()), false);
      budget = {2, 2};
      break;
    }
    case 7: {
      auto operand = buffer<4>({arg[2], arg[3], arg[4], arg[5]});
      expect_status(PcdValue(arg[0], arg[1], operand.get()), false);
      budget = {3, 3};
      break;
    }
    case 8:
      expect_status(PcdBakValue(arg[0], arg[1]), false);
      budget = {3, 3};
      break;
    case 9: {  // the engine itself: inLen bytes in, an 18-byte answer buffer
      const std::uint8_t in_len = arg[1] % (MAXRLEN + 1);
      auto in = std::make_unique<std::uint8_t[]>(in_len ? in_len : 1);
      auto out = std::make_unique<std::uint8_t[]>(MAXRLEN);
      std::uint32_t bits = 0xDEADBEEF;
      const std::uint8_t st = PcdComMF522(arg[0], in.get(), in_len, out.get(), &bits);
      expect_status(st, true);
      if (st == STATUS_ERR && bits != 0xDEADBEEF && bus.comirq_reads > kCommandWaitReads) {
        fail("bit count written after the wait ran out", 0);
      }
      budget = {1, 0};
      break;
    }
    case 10: {  // the CRC: len bytes in, two bytes out
      const std::uint8_t len = arg[0] % (MAXRLEN + 1);
      auto in = std::make_unique<std::uint8_t[]>(len ? len : 1);
      auto out = std::make_unique<std::uint8_t[]>(2);
      CalulateCRC(in.get(), len, out.get());
      budget = {0, 1};
      break;
    }
    case 11:
      expect_status(PcdReset(), false);
      PcdAntennaOn();
      budget = {0, 0};
      break;
    default:
      expect_status(M500PcdConfigISOType(arg[0]), true);
      budget = {0, 0};
      break;
  }
  if (bus.engine_calls > budget.engines) fail("more command engine calls than the operation makes", bus.engine_calls);
  if (bus.crc_calls > budget.crcs) fail("more CRC calculations than the operation makes", bus.crc_calls);
  // Each engine call: at most 200 polls, 18 answer bytes and 18 bytes sent,
  // plus 20 fixed accesses; each CRC: at most 255 polls, 18 bytes and 10 more.
  const unsigned long bound =
      budget.engines * (kCommandWaitReads + 2 * MAXRLEN + 20) + budget.crcs * (kCrcWaitReads + MAXRLEN + 10) + 40;
  if (bus.accesses > bound) fail("register accesses beyond the operation's bound", static_cast<unsigned>(bus.accesses));
  return 0;
}
