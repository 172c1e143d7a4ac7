// Transceive through the RF front-end: flag timing, framing, answers in the
// FIFO, time-out, collisions, receive errors, antenna drivers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chip_host.h"

namespace sim::test {
namespace {

using namespace rc;

constexpr double kT0 = 1000;  // StartSend
// Delay from the end of the sent frame to the start of the card's answer, as used for rx_end
// below.
constexpr double kFdtUs = 86.43;

// Reads the state at the Host's current time, so the clock has to be moved with at() first.
std::uint8_t modem_state(Host &h) { return h.r(Status2Reg) & ModemStateMask; }

// One exchange: what the host writes, what must reach the field, what the card answers and what
// the host then finds. Sizes are in bits because frames may end inside a byte. A tx_last_bits or
// rx_last_bits of 0 means that the last byte is complete.
struct AnswerCase {
  std::string name;
  std::vector<std::uint8_t> send;
  std::uint8_t tx_last_bits;
  std::vector<std::uint8_t> frame;  // what reaches the field
  std::size_t frame_bits;
  std::vector<std::uint8_t> reply;
  std::size_t reply_bits;
  std::uint8_t fifo_level;
  std::uint8_t rx_last_bits;
};

// TxLastBits 7 drops the top bit of A6h, so 26h goes out. An answer of 35 bits is four bytes and 3
// bits, hence FIFO level 5 and RxLastBits 3; its last byte, 05h, fits in those 3 bits and is read
// back unchanged.
const AnswerCase kAnswers[] = {
    {"WUPA short frame", {0x52}, 7, {0x52}, 7, {0x04, 0x00}, 16, 2, 0},
    {"TxLastBits cuts the last byte", {0xA6}, 7, {0x26}, 7, {0x44, 0x00}, 16, 2, 0},
    {"anticollision", {0x93, 0x20}, 0, {0x93, 0x20}, 16, {0x11, 0x22, 0x33, 0x44, 0x44}, 40, 5, 0},
    {"4-bit ACK", {0xA0, 0x04, 0x7B, 0xF7}, 0, {0xA0, 0x04, 0x7B, 0xF7}, 32, {0x0A}, 4, 1, 4},
    {"35 bits", {0x30, 0x04}, 0, {0x30, 0x04}, 16, {1, 2, 3, 4, 5}, 35, 5, 3},
    {"READ answer 18 bytes",
     {0x30, 0x04, 0x26, 0xEE},
     0,
     {0x30, 0x04, 0x26, 0xEE},
     32,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x4B, 0x12},
     144,
     18,
     0},
};

// Works out both ends of the exchange and checks the chip 0.5 us before and after each, so a flag
// that comes early fails as well as one that comes late. The checks follow the clock forward, and
// the FIFO is read only after its level was compared, because reading empties it.
TEST(ChipTransceive, AnswerFlagsAtTheirTimesAndFifoContent) {
  for (const AnswerCase &c : kAnswers) {
    SCOPED_TRACE(c.name);
    Host h;
    h.bring_up();
    h.field.answer(c.reply, c.reply_bits, kFdtUs);
    h.at(kT0).transceive(c.send, c.tx_last_bits);
    const double tx_end = kT0 + air_time_us(c.frame_bits);
    const double rx_end = tx_end + kFdtUs + air_time_us(c.reply_bits);

    EXPECT_EQ(modem_state(h.at(tx_end - 0.5)), ModemTransmitting);
    EXPECT_EQ(h.r(ComIrqReg) & TxIRq, 0);
    // The field gets the frame when its last bit has gone out, not at StartSend.
    EXPECT_TRUE(h.field.frames.empty());

    EXPECT_EQ(h.at(tx_end + 0.5).r(ComIrqReg) & (TxIRq | RxIRq), TxIRq);
    ASSERT_EQ(h.field.frames.size(), 1u);
    const SentFrame &sent = h.field.frames[0];
    EXPECT_DOUBLE_EQ(sent.at_us, tx_end);
    EXPECT_EQ(sent.frame.bits, c.frame_bits);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.frame.data, sent.frame.data + c.frame.size()), c.frame);
    // Session 0 marks a plain frame; with the crypto unit on it would be nonzero.
    EXPECT_EQ(sent.frame.session, 0u);
    // The timer starts at the end of the transmission, so the time-out measures the wait for the
    // answer.
    EXPECT_TRUE(h.r(Status1Reg) & TRunning);

    EXPECT_EQ(modem_state(h.at(rx_end - 0.5)), ModemReceiving);
    EXPECT_EQ(h.r(ComIrqReg) & RxIRq, 0);
    EXPECT_FALSE(h.r(Status1Reg) & TRunning);  // stopped on the answer's 5th bit

    h.at(rx_end + 0.5);
    // Compared as a whole, so ErrIRq and HiAlertIRq must be absent too.
    EXPECT_EQ(h.r(ComIrqReg), TxIRq | RxIRq | LoAlertIRq);  // 64h: no IdleIRq, no TimerIRq
    EXPECT_EQ(h.r(ErrorReg), 0x00);
    EXPECT_EQ(h.r(ControlReg) & RxLastBitsMask, c.rx_last_bits);
    EXPECT_EQ(h.r(FIFOLevelReg), c.fifo_level);
    EXPECT_EQ(h.read_fifo(), c.reply);
    EXPECT_EQ(h.r(CommandReg), Transceive);  // Transceive does not end by itself
    EXPECT_EQ(modem_state(h), ModemWaitStartSend);
    // Well past the time-out: the timer that the answer stopped must not start again.
    EXPECT_EQ(h.at(kT0 + 2 * kTimeoutUs).r(ComIrqReg) & TimerIRq, 0);
  }
}

// The time-out counts from the end of the 7-bit frame, not from StartSend. Silence is not an error
// for the chip: ErrorReg stays 0 and Transceive stays active, so the host can tell only by
// TimerIRq without RxIRq.
TEST(ChipTransceive, NoAnswerTimerIrqAfterTimeout) {
  Host h;
  h.bring_up();
  h.field.silence();
  h.at(kT0).transceive({0x52}, 7);
  const double tx_end = kT0 + air_time_us(7);
  EXPECT_EQ(h.at(tx_end + kTimeoutUs - 1).r(ComIrqReg) & TimerIRq, 0);
  EXPECT_TRUE(h.r(Status1Reg) & TRunning);
  EXPECT_EQ(h.at(tx_end + kTimeoutUs + 1).r(ComIrqReg), TxIRq | LoAlertIRq | TimerIRq);  // 45h
  EXPECT_FALSE(h.r(Status1Reg) & TRunning);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
  EXPECT_EQ(h.r(CommandReg), Transceive);
  EXPECT_EQ(h.field.frames.size(), 1u);
}

TEST(ChipTransceive, FifoEmptiesAsBytesAreSent) {
  Host h;
  h.bring_up();
  h.field.silence();
  const std::vector<std::uint8_t> frame(18, 0x55);
  h.at(kT0).transceive(frame);
  // Each byte takes nine bit times on the air, eight data bits and parity.
  const double byte_us = 9 * kEtuUs;
  // A byte leaves the FIFO when its sending begins, not when it ends: one is gone right after the
  // start, and six are gone after five byte times, 18 - 6 = 12.
  EXPECT_EQ(h.at(kT0 + 0.5).r(FIFOLevelReg), 17);
  EXPECT_EQ(h.at(kT0 + 5 * byte_us + 0.5).r(FIFOLevelReg), 12);
  EXPECT_EQ(h.at(kT0 + air_time_us(144) + 0.5).r(FIFOLevelReg), 0);
}

// Two bytes in the FIFO become 32 bits on the air. The CRC of 50 00 is CD57h and follows low byte
// first, as 57 CD.
TEST(ChipTransceive, TxCrcEnAppendsCrcA) {
  Host h;
  h.bring_up();
  h.w(TxModeReg, TxCRCEn);
  h.field.silence();
  h.at(kT0).transceive({0x50, 0x00});
  h.at(kT0 + 1000);
  ASSERT_EQ(h.field.frames.size(), 1u);
  const AirFrame &f = h.field.frames[0].frame;
  EXPECT_EQ(f.bits, 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.data, f.data + 4), (std::vector<std::uint8_t>{0x50, 0x00, 0x57, 0xCD}));
}

// Unlike Transceive, the command ends by itself and returns to Idle with IdleIRq. An answer is
// queued all the same, so the missing RxIRq and the empty FIFO show that the receiver is not
// listening.
TEST(ChipTransmit, SendsFifoEndsWithIdleIrqHearsNothing) {
  Host h;
  h.bring_up();
  h.field.answer({0x04, 0x00});
  h.w(ComIrqReg, 0x7F);
  h.w(FIFODataReg, 0x50);
  h.w(FIFODataReg, 0x00);
  h.at(kT0).w(CommandReg, Transmit);  // no StartSend needed
  const double tx_end = kT0 + air_time_us(16);
  EXPECT_EQ(h.at(tx_end - 0.5).r(CommandReg), Transmit);
  EXPECT_EQ(h.at(tx_end + 0.5).r(CommandReg), Idle);
  ASSERT_EQ(h.field.frames.size(), 1u);
  EXPECT_EQ(h.field.frames[0].frame.bits, 16u);
  EXPECT_EQ(h.at(tx_end + 2000).r(ComIrqReg) & (TxIRq | RxIRq | IdleIRq), TxIRq | IdleIRq);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
}

// An answer and how it must lie in the FIFO when it starts at bit 1. RxLastBits is the shifted
// length modulo 8: 9 + 1 = 10 bits leaves 2, while 7 + 1 and 39 + 1 fill their last byte and give
// 0.
struct AlignCase {
  std::vector<std::uint8_t> reply;
  std::size_t bits;
  std::vector<std::uint8_t> fifo;
  std::uint8_t rx_last_bits;
};

// Bit-oriented anticollision: 1 known bit sent (TxLastBits 1), the answer
// lands from bit 1 (RxAlign 1) of the first FIFO byte on.
TEST(ChipTransceive, RxAlignPlacesFirstBit) {
  // The second row is nine ones; moved up by one bit, 1FFh becomes 3FEh, stored as FE 03.
  const AlignCase cases[] = {
      {{0x7F}, 7, {0xFE}, 0},
      {{0xFF, 0x01}, 9, {0xFE, 0x03}, 2},
      {{0x08, 0x00, 0x00, 0x00, 0x00}, 39, {0x10, 0, 0, 0, 0}, 0},
  };
  for (const AlignCase &c : cases) {
    Host h;
    h.bring_up();
    h.field.answer(c.reply, c.bits);
    h.w(ComIrqReg, 0x7F);
    // Two full bytes and one bit of the third, 17 bits in all.
    for (std::uint8_t b : {0x93, 0x21, 0x01}) h.w(FIFODataReg, b);
    h.w(CommandReg, Transceive);
    // One write sets the alignment, the bit count and StartSend together, since sending begins
    // with it.
    h.w(BitFramingReg, StartSend | 0x10 | 0x01);
    h.at(5000);
    ASSERT_EQ(h.field.frames.size(), 1u);
    EXPECT_EQ(h.field.frames[0].frame.bits, 17u);
    EXPECT_EQ(h.read_fifo(), c.fifo) << c.bits;
    EXPECT_EQ(h.r(ControlReg) & RxLastBitsMask, c.rx_last_bits);
  }
}

// A collision position and what it leaves in CollReg and the FIFO. CollReg counts from 1, so data
// bit 3 reads as 04h. With ValuesAfterColl set, bit 7 stays in the value: bit 4 then gives 80h +
// 05h = 85h.
struct CollCase {
  std::size_t coll_bit;  // 0-based data bit of the answer
  bool values_after_coll;
  std::uint8_t coll_reg;
  std::vector<std::uint8_t> fifo;
};

// Answer 0F F0 AA 55 00 (40 bits) with a collision at coll_bit.  The
// collided bit is stored as 1; with ValuesAfterColl = 0 all later bits are 0.
const CollCase kCollisions[] = {
    {3, false, 0x04, {0x0F, 0x00, 0x00, 0x00, 0x00}},
    {4, false, 0x05, {0x1F, 0x00, 0x00, 0x00, 0x00}},
    {0, false, 0x01, {0x01, 0x00, 0x00, 0x00, 0x00}},
    {31, false, 0x00, {0x0F, 0xF0, 0xAA, 0xD5, 0x00}},  // 32nd bit reads 00h
    {35, false, 0x20, {0x0F, 0xF0, 0xAA, 0x55, 0x08}},  // beyond 32: CollPosNotValid
    {4, true, 0x85, {0x1F, 0xF0, 0xAA, 0x55, 0x00}},
};

// The answer is the same in every row; only the collided bit and ValuesAfterColl change. For bit
// 4, the 0 in 0Fh is stored as 1, giving 1Fh, and the four bytes after it are kept or zeroed as
// CollReg demands.
TEST(ChipTransceive, CollisionSetsCollErrAndCollReg) {
  for (const CollCase &c : kCollisions) {
    SCOPED_TRACE(testing::Message() << "bit " << c.coll_bit << " ValuesAfterColl " << c.values_after_coll);
    Host h;
    h.bring_up();
    h.field.answer([&](const AirFrame &) {
      AirReply r = FakeField::reply({0x0F, 0xF0, 0xAA, 0x55, 0x00});
      r.collision = true;
      r.coll_bit = c.coll_bit;
      return r;
    });
    // ValuesAfterColl is set unless it is cleared, so only the rows that want zeroed bits write
    // the register, and they do so before the exchange.
    if (!c.values_after_coll) h.w(CollReg, 0x00);
    h.at(kT0).transceive({0x93, 0x20});
    h.at(kT0 + 2000);
    EXPECT_EQ(h.r(ErrorReg), CollErr);
    EXPECT_EQ(h.r(ComIrqReg), TxIRq | RxIRq | LoAlertIRq | ErrIRq);  // 66h
    EXPECT_EQ(h.r(CollReg), c.coll_reg);
    EXPECT_EQ(h.read_fifo(), c.fifo);
  }
}

// A change made to a good answer, the receiver mode, and the error and FIFO level expected. The
// change is a function, so each row can damage a different part of the reply.
struct ErrCase {
  std::string name;
  std::function<void(AirReply &)> spoil;
  std::uint8_t rx_mode;
  std::uint8_t error;
  std::size_t fifo_level;
};

// The same flipped CRC bit appears with and without RxCRCEn: without it, all 3 bytes are delivered
// and no error is raised; with it, the two CRC bytes are checked and taken off, leaving level 1
// even when the check fails.
const ErrCase kErrors[] = {
    {"clean", [](AirReply &) {}, 0x00, 0x00, 3},
    {"parity error", [](AirReply &r) { r.parity_error = true; }, 0x00, ParityErr, 3},
    {"protocol error", [](AirReply &r) { r.protocol_error = true; }, 0x00, ProtocolErr, 3},
    {"enciphered answer while MFCrypto1On is off", [](AirReply &r) { r.session = 0x1234; }, 0x00, ParityErr, 3},
    {"bad CRC ignored without RxCRCEn", [](AirReply &r) { r.data[2] ^= 1; }, 0x00, 0x00, 3},
    {"good CRC with RxCRCEn", [](AirReply &) {}, RxCRCEn, 0x00, 1},
    {"bad CRC with RxCRCEn", [](AirReply &r) { r.data[2] ^= 1; }, RxCRCEn, CRCErr, 1},
};

// Whatever the error, the reception still completes: RxIRq is set and the data is in the FIFO. A
// host that waits only for RxIRq has to read ErrorReg as well, or look at ErrIRq, which must be
// set exactly when an error is.
TEST(ChipTransceive, ReceiveErrorsInErrorReg) {
  for (const ErrCase &c : kErrors) {
    SCOPED_TRACE(c.name);
    Host h;
    h.bring_up();
    h.w(RxModeReg, c.rx_mode);
    h.field.answer([&](const AirFrame &) {
      AirReply r = FakeField::reply({0x08, 0xB6, 0xDD});  // SAK 08 + CRC_A
      c.spoil(r);
      return r;
    });
    h.at(kT0).transceive({0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44, 0x51, 0x9C});
    h.at(kT0 + 3000);
    const std::uint8_t irq = h.r(ComIrqReg);
    EXPECT_EQ(h.r(ErrorReg), c.error);
    EXPECT_EQ(bool(irq & ErrIRq), c.error != 0);
    EXPECT_TRUE(irq & RxIRq);
    EXPECT_EQ(h.r(FIFOLevelReg), c.fifo_level);
  }
}

// Queues two answers, used in order: a spoiled one, then a good one. Nothing clears ErrorReg in
// between, so the 00h at the end comes from the second reception.
TEST(ChipTransceive, ReceiveErrorsClearOnNextReception) {
  Host h;
  h.bring_up();
  h.field.answer([](const AirFrame &) {
    AirReply r = FakeField::reply({0x04, 0x00});
    r.parity_error = true;
    return r;
  });
  h.field.answer({0x04, 0x00});
  h.at(kT0).transceive({0x52}, 7);
  ASSERT_EQ(h.at(kT0 + 1000).r(ErrorReg), ParityErr);
  h.w(BitFramingReg, StartSend | 0x07);  // same Transceive, next frame
  EXPECT_EQ(h.at(kT0 + 2000).r(ErrorReg), 0x00);
  // Shows that a second frame really went out, without which the cleared error would mean little.
  EXPECT_EQ(h.field.frames.size(), 2u);
}

// The two settings that decide whether a frame leaves the antenna, and the outcome. TxIRq and
// reaching the field are kept apart because the chip can finish sending with no field present.
struct AntennaCase {
  std::uint8_t tx_control;
  std::uint8_t mode;  // ModeReg: 3Dh has TxWaitRF, 1Dh not
  bool reaches_field;
  bool tx_irq;
  bool timer_irq;
};

// In the second row the transmission never ends, so the timer that starts at its end does not run
// and there is no time-out. The last three rows show that either driver alone is enough.
const AntennaCase kAntenna[] = {
    {0x80, 0x1D, false, true, true},    // no field: sent into nothing, time-out
    {0x80, 0x3D, false, false, false},  // TxWaitRF: transmitter waits for a field
    {0x81, 0x3D, true, true, false},   {0x82, 0x3D, true, true, false}, {0x83, 0x3D, true, true, false},
};

// The drivers and the mode are written after bring_up, so they replace what it set. Waiting two
// time-outs leaves room for either an answer or TimerIRq, and RxIRq must follow the field because
// an answer is always queued.
TEST(ChipRf, AntennaDriversGateTheField) {
  for (const AntennaCase &c : kAntenna) {
    SCOPED_TRACE(testing::Message() << "TxControlReg " << int(c.tx_control) << " ModeReg " << int(c.mode));
    Host h;
    h.bring_up();
    h.w(TxControlReg, c.tx_control);
    h.w(ModeReg, c.mode);
    h.field.answer({0x04, 0x00});
    h.at(kT0).transceive({0x52}, 7);
    h.at(kT0 + 2 * kTimeoutUs);
    const std::uint8_t irq = h.r(ComIrqReg);
    EXPECT_EQ(h.field.frames.size(), c.reaches_field ? 1u : 0u);
    EXPECT_EQ(bool(irq & TxIRq), c.tx_irq);
    EXPECT_EQ(bool(irq & TimerIRq), c.timer_irq);
    EXPECT_EQ(bool(irq & RxIRq), c.reaches_field);
  }
}

// The frame's end is exactly 500 us plus its air time after StartSend: sending starts at the
// moment the drivers come on, with no further delay and no new StartSend.
TEST(ChipRf, TxWaitRfSendsOnceFieldComesOn) {
  Host h;
  h.bring_up();
  h.w(TxControlReg, 0x80);
  h.field.answer({0x04, 0x00});
  h.at(kT0).transceive({0x52}, 7);
  EXPECT_EQ(modem_state(h.at(kT0 + 500)), ModemTxWait);
  h.w(TxControlReg, 0x83);
  h.at(kT0 + 2000);
  ASSERT_EQ(h.field.frames.size(), 1u);
  EXPECT_DOUBLE_EQ(h.field.frames[0].at_us, kT0 + 500 + air_time_us(7));
  EXPECT_TRUE(h.r(ComIrqReg) & RxIRq);
}

// The field hears only about a change between some driver on and none. Going from 83h to 81h still
// leaves one driver on, so no event is expected; in the list, 1 stands for on, 0 for off and -1
// for no event.
TEST(ChipRf, SetRfOnlyOnChanges) {
  Host h;
  const std::pair<std::uint8_t, int> writes[] = {{0x83, 1}, {0x83, -1}, {0x81, -1}, {0x80, 0}, {0x82, 1}, {0x80, 0}};
  double t = 0;
  for (const auto &[value, event] : writes) {
    h.field.rf_events.clear();
    // Each write gets its own time, so an event with a stale time stamp would be noticed.
    h.at(t += 10).w(TxControlReg, value);
    if (event < 0) {
      EXPECT_TRUE(h.field.rf_events.empty()) << int(value);
    } else {
      ASSERT_EQ(h.field.rf_events.size(), 1u) << int(value);
      EXPECT_EQ(h.field.rf_events[0].on, event == 1);
      EXPECT_DOUBLE_EQ(h.field.rf_events[0].at_us, t);
    }
  }
}

// The drivers go off 10 us after the frame has ended, so the card has the frame but its answer
// never arrives. No answer bits stop the timer, and the host sees a plain time-out with an empty
// FIFO.
TEST(ChipRf, FieldOffDuringAnswerLosesIt) {
  Host h;
  h.bring_up();
  h.field.answer({0x04, 0x00});
  h.at(kT0).transceive({0x52}, 7);
  h.at(kT0 + air_time_us(7) + 10).w(TxControlReg, 0x80);
  h.at(kT0 + 2 * kTimeoutUs);
  EXPECT_EQ(h.r(ComIrqReg) & (RxIRq | TimerIRq), TimerIRq);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
}

}  // namespace
}  // namespace sim::test
