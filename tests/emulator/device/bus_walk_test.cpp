// The walk of spidev messages and i2c-dev messages into register accesses
// (bus_walk.h), which the emulated device answers and the recorder writes
// down: one table of SPI messages (frames at cs_change, bursts, a frame split
// over transfers, transfers without a buffer, a message too long) and one of
// I2C message sequences (the register pointer carried from message to
// message).
#include <gtest/gtest.h>

#include <linux/spi/spidev.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "case_names.h"
#include "bus_walk.h"

namespace {

using namespace sim;

// One register access as the walk reports it, with its value: for SPI the
// byte at that position of the message (MISO for a read, MOSI for a write),
// for I2C the message's byte.
struct Seen {
  Op op;
  std::uint8_t reg;
  std::size_t pos;  // SPI: offset in the message's run of bytes; I2C: message * 100 + byte
  std::uint8_t value;
  // Compares all four fields in declaration order, which lets the tests check whole vectors with
  // EXPECT_EQ. A right access in the wrong order, or with the wrong offset, therefore fails too.
  bool operator==(const Seen &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// without it a failed comparison prints raw bytes. The casts to unsigned matter because a stream
// writes a uint8_t as a character, and the closing std::dec leaves the caller's stream in decimal.
void PrintTo(const Seen &s, std::ostream *os) {
  *os << (s.op == Op::Read ? "R" : "W") << " reg 0x" << std::hex << unsigned(s.reg) << " @" << std::dec << s.pos
      << " = 0x" << std::hex << unsigned(s.value) << std::dec;
}

constexpr Op R = Op::Read;
constexpr Op W = Op::Write;

// SPI address bytes: register << 1, bit 7 for a read.
constexpr std::uint8_t wr(std::uint8_t reg) { return std::uint8_t(reg << 1); }
// For register 0x09 the write address is 0x12 and the read address 0x80 | 0x12 = 0x92. The outer
// cast is needed because the shift and the OR are done in int.
constexpr std::uint8_t rd(std::uint8_t reg) { return std::uint8_t(0x80 | (reg << 1)); }

constexpr std::uint8_t kCommandReg = 0x01, kFIFODataReg = 0x09, kTPrescalerReg = 0x2B, kTReloadRegH = 0x2C,
                       kTReloadRegL = 0x2D, kVersionReg = 0x37, kModeReg = 0x11;

struct Transfer {
  // When this holds bytes, its size is the transfer's length and no_tx_len is ignored.
  std::vector<std::uint8_t> tx;  // empty with a length: no transmit buffer
  bool cs_change = false;
  // Read only when tx is empty. With a length of 3 the walk sees three zero bytes: the first is
  // the address of a write to register 0, the other two are values written there.
  std::uint32_t no_tx_len = 0;  // the length of a transfer without a transmit buffer
};

struct SpiCase {
  const char *name;
  std::vector<Transfer> transfers;
  // The accesses expected over the whole message, in the order the walk reports them.
  std::vector<Seen> seen;
  MessageEnd end = MessageEnd::Whole;
  // Both the limit handed to the walk and the size of the gathered buffers. With 5 and three
  // two-byte frames, the frames at 0 and 2 fit, but the third would end at 6, so the walk reports
  // TooLong after two accesses.
  std::size_t capacity = kSpidevBufsiz;
};

// What came back on MISO: 0xC0 + the byte's offset in the message.
std::uint8_t miso(std::size_t pos) { return std::uint8_t(0xC0 + pos); }

// Carries only the parameter. The table's tests run under the suite name Messages/SpiWalk, which
// keeps them apart from the plain TEST(SpiWalk, ...) cases below.
class SpiWalk : public testing::TestWithParam<SpiCase> {};

// Turns a row into real spidev transfers, gathers their buffers into one flat run per direction,
// then walks the run in two steps: the message into frames, and each frame into register accesses.
TEST_P(SpiWalk, FramesAndAccessesOfTheMessage) {
  const SpiCase &c = GetParam();
  std::vector<spi_ioc_transfer> xfers;
  std::vector<std::vector<std::uint8_t>> rx_bufs;
  std::size_t pos = 0;
  for (const Transfer &t : c.transfers) {
    spi_ioc_transfer x{};
    x.len = t.tx.empty() ? t.no_tx_len : std::uint32_t(t.tx.size());
    // spidev carries buffer addresses as integers, with 0 for no buffer. The address points into
    // the test parameter, which outlives the walk.
    x.tx_buf = t.tx.empty() ? 0 : reinterpret_cast<std::uintptr_t>(t.tx.data());
    std::vector<std::uint8_t> rx(x.len);
    // pos is not reset between transfers, so each received byte tells its own offset in the
    // message: the first byte of a second transfer, after one of two bytes, is 0xC2.
    for (std::uint8_t &b : rx) b = miso(pos++);
    rx_bufs.push_back(std::move(rx));
    // The address must be taken after the move into rx_bufs. It stays good when rx_bufs grows,
    // since moving a vector hands over its heap storage instead of copying it.
    x.rx_buf = reinterpret_cast<std::uintptr_t>(rx_bufs.back().data());
    x.cs_change = t.cs_change;
    xfers.push_back(x);
  }
  // The filler is not zero, so the zeros expected for a transfer without a transmit buffer must
  // come from the gathering. In the row with capacity 5 these buffers are shorter than the
  // six-byte message.
  std::vector<std::uint8_t> tx(c.capacity, 0xEE), rx(c.capacity, 0xEE);
  gather_spi_tx(xfers, tx);
  gather_spi_rx(xfers, rx);
  std::vector<Seen> seen;
  const MessageEnd end = spi_message_frames(xfers, c.capacity, [&](std::size_t start, std::size_t n) {
    // The frame is cut out of the run, so i counts from the frame's address byte and start + i is
    // the offset in the message. For the frame at 2, its first value has i = 1 and is recorded at
    // 3. The inner result is returned as the frame callback's own answer on whether to go on.
    return spi_frame_accesses(std::span(tx).subspan(start, n), [&](Op op, std::uint8_t reg, std::size_t i) {
      seen.push_back({op, reg, start + i, op == Op::Read ? rx[start + i] : tx[start + i]});
      return true;
    });
  });
  EXPECT_EQ(end, c.end);
  EXPECT_EQ(seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SpiWalk,
    testing::Values(
        SpiCase{"one write frame", {{{wr(kTPrescalerReg), 0xA9}}}, {{W, kTPrescalerReg, 1, 0xA9}}},
        SpiCase{"a write burst goes to one register",
                {{{wr(kFIFODataReg), 0x93, 0x20, 0x11}}},
                {{W, kFIFODataReg, 1, 0x93}, {W, kFIFODataReg, 2, 0x20}, {W, kFIFODataReg, 3, 0x11}}},
        SpiCase{"a read burst reads the register each byte before names",
                {{{rd(kVersionReg), rd(kCommandReg), 0x00}}},
                {{R, kVersionReg, 1, miso(1)}, {R, kCommandReg, 2, miso(2)}}},
        SpiCase{"each transfer with cs_change is one register write",
                {{{wr(kTPrescalerReg), 0xA9}, true}, {{wr(kTReloadRegH), 0x01}, true}, {{wr(kTReloadRegL), 0x27}}},
                {{W, kTPrescalerReg, 1, 0xA9}, {W, kTReloadRegH, 3, 0x01}, {W, kTReloadRegL, 5, 0x27}}},
        SpiCase{"cs_change on the last transfer ends no further frame",
                {{{wr(kTReloadRegH), 0x01}, true}, {{wr(kTReloadRegL), 0x27}, true}},
                {{W, kTReloadRegH, 1, 0x01}, {W, kTReloadRegL, 3, 0x27}}},
        SpiCase{"transfers without cs_change are one frame for the first register",
                {{{wr(kTReloadRegH), 0x01}}, {{wr(kTReloadRegL), 0x27}}},
                {{W, kTReloadRegH, 1, 0x01}, {W, kTReloadRegH, 2, wr(kTReloadRegL)}, {W, kTReloadRegH, 3, 0x27}}},
        SpiCase{
            "an address byte and its value in two transfers", {{{wr(kModeReg)}}, {{0x3D}}}, {{W, kModeReg, 1, 0x3D}}},
        SpiCase{"a read frame, then a write frame",
                {{{rd(kVersionReg), 0x00}, true}, {{wr(kCommandReg), 0x0F}}},
                {{R, kVersionReg, 1, miso(1)}, {W, kCommandReg, 3, 0x0F}}},
        SpiCase{"a frame of one byte has no access",
                {{{wr(kCommandReg)}, true}, {{wr(kModeReg), 0x3D}}},
                {{W, kModeReg, 2, 0x3D}}},
        SpiCase{"a transfer without a transmit buffer sends zeros",
                {{{}, false, 3}},
                {{W, 0x00, 1, 0x00}, {W, 0x00, 2, 0x00}}},
        SpiCase{"a message too long hands on the frames before",
                {{{wr(kTPrescalerReg), 0xA9}, true}, {{wr(kTReloadRegH), 0x01}, true}, {{wr(kTReloadRegL), 0x27}}},
                {{W, kTPrescalerReg, 1, 0xA9}, {W, kTReloadRegH, 3, 0x01}},
                MessageEnd::TooLong,
                5}),
    ReadableName{});

// The callback refuses the first frame, so the walk must report Stopped and never offer the frame
// at offset 2.
TEST(SpiWalk, AFrameThatStopsEndsTheMessage) {
  const std::uint8_t a[2] = {wr(kTReloadRegH), 0x01}, b[2] = {wr(kTReloadRegL), 0x27};
  spi_ioc_transfer xfers[2] = {};
  xfers[0].tx_buf = reinterpret_cast<std::uintptr_t>(a);
  xfers[0].len = 2;
  // Splits the message into two frames. Without it there would be a single frame at 0, and the
  // check on starts would pass even if the callback's answer were ignored.
  xfers[0].cs_change = 1;
  xfers[1].tx_buf = reinterpret_cast<std::uintptr_t>(b);
  xfers[1].len = 2;
  std::vector<std::size_t> starts;
  const MessageEnd end = spi_message_frames(xfers, kSpidevBufsiz, [&](std::size_t start, std::size_t) {
    starts.push_back(start);
    return false;
  });
  EXPECT_EQ(end, MessageEnd::Stopped);
  EXPECT_EQ(starts, std::vector<std::size_t>{0});
}

TEST(SpiWalk, ReceivedBytesGoBackToTheTransfersThatHaveABuffer) {
  std::uint8_t first[2] = {}, third[3] = {};
  spi_ioc_transfer xfers[3] = {};
  xfers[0].rx_buf = reinterpret_cast<std::uintptr_t>(first);
  xfers[0].len = 2;
  xfers[1].len = 2;  // no receive buffer: what came back is dropped
  xfers[2].rx_buf = reinterpret_cast<std::uintptr_t>(third);
  xfers[2].len = 3;
  const std::uint8_t run[7] = {1, 2, 3, 4, 5, 6, 7};
  // The run is dealt out by transfer length, 2 + 2 + 3. The middle transfer still uses up the
  // values 3 and 4, so the third buffer begins with 5.
  scatter_spi_rx(xfers, run);
  EXPECT_EQ(std::vector<std::uint8_t>(first, first + 2), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(std::vector<std::uint8_t>(third, third + 3), (std::vector<std::uint8_t>{5, 6, 7}));
  // And gathered again: the transfer without a buffer counts as zeros.
  std::uint8_t back[7];
  // back has no initial values, so the gathering itself must write all seven bytes, including the
  // two zeros.
  gather_spi_rx(xfers, back);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 7), (std::vector<std::uint8_t>{1, 2, 0, 0, 5, 6, 7}));
}

struct Message {
  bool read;
  std::vector<std::uint8_t> bytes;  // a read message's: what the chip sent
};

struct I2cCase {
  const char *name;
  // Shows in the result only when a row reads before it has written a register byte; a write
  // message with at least one byte replaces it.
  std::uint8_t pointer_before;
  std::vector<Message> messages;
  std::vector<Seen> seen;
  std::uint8_t pointer_after;
};

class I2cWalk : public testing::TestWithParam<I2cCase> {};

// Feeds the messages one at a time through a single pointer variable declared outside the loop.
// That is how a register byte written in one message selects the register for a read in the next.
TEST_P(I2cWalk, AccessesOfTheMessages) {
  const I2cCase &c = GetParam();
  std::uint8_t pointer = c.pointer_before;
  std::vector<Seen> seen;
  for (std::size_t m = 0; m < c.messages.size(); ++m) {
    const Message &msg = c.messages[m];
    // The callback never stops the walk, so true is expected for every message, including an empty
    // write that reports no access.
    EXPECT_TRUE(i2c_message_accesses(msg.read, msg.bytes, pointer, [&](Op op, std::uint8_t reg, std::size_t i) {
      // Byte 0 of a write message is the register byte, so its values start at 1, while a read
      // message's start at 0. The third message's first written value is thus at 201, and a read
      // in the second message starts at 100.
      seen.push_back({op, reg, m * 100 + i, msg.bytes[i]});
      return true;
    }));
  }
  EXPECT_EQ(seen, c.seen);
  // Checked after the last message, so a row also fails if a read burst moves the pointer on or an
  // empty write clears it.
  EXPECT_EQ(pointer, c.pointer_after);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, I2cWalk,
    testing::Values(I2cCase{"a write message sets the pointer and writes",
                            0,
                            {{false, {kTPrescalerReg, 0xA9}}},
                            {{W, kTPrescalerReg, 1, 0xA9}},
                            kTPrescalerReg},
                    I2cCase{"a write burst goes to one register",
                            0,
                            {{false, {kFIFODataReg, 0x93, 0x20}}},
                            {{W, kFIFODataReg, 1, 0x93}, {W, kFIFODataReg, 2, 0x20}},
                            kFIFODataReg},
                    I2cCase{"a register read: the register, then the read message",
                            0,
                            {{false, {kVersionReg}}, {true, {0x92}}},
                            {{R, kVersionReg, 100, 0x92}},
                            kVersionReg},
                    I2cCase{"a read burst stays on one register",
                            0,
                            {{false, {kFIFODataReg}}, {true, {0x04, 0x00, 0x26}}},
                            {{R, kFIFODataReg, 100, 0x04}, {R, kFIFODataReg, 101, 0x00}, {R, kFIFODataReg, 102, 0x26}},
                            kFIFODataReg},
                    I2cCase{"several writes, then a register read",
                            0,
                            {{false, {kTPrescalerReg, 0xA9}},
                             {false, {kTReloadRegH, 0x01}},
                             {false, {kTReloadRegL, 0x27}},
                             {false, {kTReloadRegL}},
                             {true, {0x27}}},
                            {{W, kTPrescalerReg, 1, 0xA9},
                             {W, kTReloadRegH, 101, 0x01},
                             {W, kTReloadRegL, 201, 0x27},
                             {R, kTReloadRegL, 400, 0x27}},
                            kTReloadRegL},
                    I2cCase{"a read alone reads the register pointed at before",
                            kModeReg,
                            {{true, {0x3D}}},
                            {{R, kModeReg, 0, 0x3D}},
                            kModeReg},
                    I2cCase{"the pointer takes six bits of the register byte",
                            0,
                            {{false, {0xC0 | kCommandReg, 0x0F}}},
                            {{W, kCommandReg, 1, 0x0F}},
                            kCommandReg},
                    I2cCase{"an empty write message keeps the pointer",
                            kModeReg,
                            {{false, {}}, {true, {0x3D}}},
                            {{R, kModeReg, 100, 0x3D}},
                            kModeReg}),
    ReadableName{});

// The message holds a register byte and two values, so a walk that ignored the false would call
// back twice; one call shows that 0x20 was never reported.
TEST(I2cWalk, AnAccessThatStopsEndsTheMessage) {
  std::uint8_t pointer = 0;
  const std::uint8_t bytes[3] = {kFIFODataReg, 0x93, 0x20};
  int calls = 0;
  EXPECT_FALSE(i2c_message_accesses(false, bytes, pointer, [&](Op, std::uint8_t, std::size_t) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
