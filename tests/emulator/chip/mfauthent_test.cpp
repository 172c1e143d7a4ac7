// MFAuthent three-pass exchange through the field and the Crypto1 session
// on the frames that follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_host.h"

namespace sim::test {
namespace {

using namespace rc;

// Runs the chip's MFAuthent against a scripted card in virtual time, then sends ordinary frames
// under the resulting session. CardScript queues the two card answers, start_auth loads the FIFO
// and starts the command, and second_frame_end tells when the reader's answer has left. The script
// must be queued before time moves past the first frame, because the field hands out its answers
// in order. Advancing the host with at() lets the chip catch up before registers and recorded
// frames are checked.
constexpr double kT0 = 1000;
const std::uint8_t kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::uint8_t kUid[4] = {0x11, 0x22, 0x33, 0x44};
constexpr std::uint32_t kNt = 0x01200145;

std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A card that hands out nT and, for the second pass, answers aT only when
// the reader's session is the one its own key gives.
struct CardScript {
  std::uint8_t key[6];
  // Filled in when the second frame arrives, even if the check then fails; zero until then.
  std::uint64_t session = 0;

  // The second answer captures this, so the CardScript must stay alive and in place until that
  // frame has been played.
  void play(FakeField &field) {
    field.answer({0x01, 0x20, 0x01, 0x45});
    field.answer([this](const AirFrame &f) {
      // The session depends on the reader's nonce, the first four bytes of the frame, so it can't
      // be computed before the frame arrives.
      session = crypto_session(key, kUid, kNt, be32(f.data));
      // A wrong key shows up as silence, not as an error answer, which leaves the chip waiting.
      if (f.bits != 64 || f.session != session) return AirReply{};
      AirReply r = FakeField::reply({0xA1, 0xB2, 0xC3, 0xD4});
      r.session = session;
      return r;
    });
  }
};

void start_auth(Host &h) {
  h.w(ComIEnReg, 0x92);
  h.w(ComIrqReg, 0x7F);
  h.w(CommandReg, Idle);
  h.w(FIFOLevelReg, FlushBuffer);
  // Twelve bytes in fixed order: command and block (2), key (6), UID (4).
  for (std::uint8_t b : {0x60, 0x07}) h.w(FIFODataReg, b);
  for (std::uint8_t b : kKey) h.w(FIFODataReg, b);
  for (std::uint8_t b : kUid) h.w(FIFODataReg, b);
  h.w(CommandReg, MFAuthent);
}

// Times of the exchange: AUTH (32 bits), nT after the FDT, the reader's
// 64-bit answer 87 us later.
double second_frame_end(double fdt = 86.43) {
  // The default fdt equals the default delay of FakeField::reply; a script with another delay must
  // pass its own value here.
  const double nt_end = kT0 + air_time_us(32) + fdt + air_time_us(32);
  return nt_end + 87.0 + air_time_us(64);
}

TEST(ChipMfAuthent, RightKeySetsMfCrypto1OnAndEnds) {
  Host h;
  h.bring_up();
  CardScript card{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  card.play(h.field);
  h.at(kT0);
  start_auth(h);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);  // the 12 bytes were taken
  // Past the end of the card's 32-bit aT, with 1 us to spare.
  h.at(second_frame_end() + 86.43 + air_time_us(32) + 1);

  ASSERT_EQ(h.field.frames.size(), 2u);
  const AirFrame &auth = h.field.frames[0].frame;
  EXPECT_EQ(auth.bits, 32u);
  EXPECT_EQ(auth.session, 0u);
  // The host loaded only 60 07; the chip appended the CRC_A bytes 4A 0F.
  EXPECT_EQ(std::vector<std::uint8_t>(auth.data, auth.data + 4), (std::vector<std::uint8_t>{0x60, 0x07, 0x4A, 0x0F}));
  const AirFrame &answer = h.field.frames[1].frame;
  EXPECT_EQ(answer.bits, 64u);
  // The reader's nonce is taken from the recorded frame, so the check holds for whatever nonce the
  // chip picked.
  EXPECT_EQ(answer.session, crypto_session(kKey, kUid, kNt, be32(answer.data)));
  EXPECT_DOUBLE_EQ(h.field.frames[1].at_us, second_frame_end());

  EXPECT_TRUE(h.r(Status2Reg) & MFCrypto1On);
  EXPECT_EQ(h.r(CommandReg), Idle);
  EXPECT_EQ(h.r(ComIrqReg) & (TxIRq | RxIRq | IdleIRq | ErrIRq | TimerIRq), IdleIRq);  // Tx/RxIRq blocked
  EXPECT_EQ(h.r(ErrorReg), 0x00);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
}

TEST(ChipMfAuthent, WrongKeyRunsUntilTimerIrq) {
  Host h;
  h.bring_up();
  CardScript card{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
  card.play(h.field);
  h.at(kT0);
  start_auth(h);
  const double sent = second_frame_end();
  // The time-out counts from the end of the second frame: 31 ticks of about 500.07 us give about
  // 15502 us, probed 1 us before and after.
  EXPECT_EQ(h.at(sent + kTimeoutUs - 1).r(ComIrqReg) & TimerIRq, 0);
  EXPECT_EQ(h.at(sent + kTimeoutUs + 1).r(ComIrqReg) & (TimerIRq | IdleIRq | ErrIRq), TimerIRq);
  EXPECT_EQ(h.r(Status2Reg) & MFCrypto1On, 0);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
  // The time-out doesn't end the command; it stays in CommandReg until the host stops it.
  EXPECT_EQ(h.r(CommandReg), MFAuthent);
  EXPECT_EQ(h.field.frames.size(), 2u);
}

TEST(ChipMfAuthent, HostFifoWriteDuringExchangeIsWrErr) {
  Host h;
  h.bring_up();
  h.field.silence();
  h.at(kT0);
  start_auth(h);
  // Written at the same virtual time as the start, so the exchange is still running.
  h.w(FIFODataReg, 0x00);
  EXPECT_EQ(h.r(ErrorReg), WrErr);
  EXPECT_TRUE(h.r(ComIrqReg) & ErrIRq);
}

struct BadNonceCase {
  std::string name;
  AirReply reply;
  // Expected value of the whole ErrorReg, so no other error bit may be set.
  std::uint8_t error;
};

// Starts from the valid nonce and lets f break one property, so only that fault can cause the
// error.
AirReply spoiled(void (*f)(AirReply &)) {
  AirReply r = FakeField::reply({0x01, 0x20, 0x01, 0x45});
  f(r);
  return r;
}

// A faulty first answer ends MFAuthent with the error (and IdleIRq), no
// second frame.
TEST(ChipMfAuthent, FaultyNonceEndsWithError) {
  const BadNonceCase cases[] = {
      {"NAK 4 bits", FakeField::reply({0x04}, 4), ProtocolErr},
      {"5 bytes", FakeField::reply({1, 2, 3, 4, 5}), ProtocolErr},
      {"parity error", spoiled([](AirReply &r) { r.parity_error = true; }), ParityErr},
      {"collision", spoiled([](AirReply &r) {
         r.collision = true;
         r.coll_bit = 9;
       }),
       CollErr},
  };
  for (const BadNonceCase &c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.bring_up();
    const AirReply reply = c.reply;
    h.field.answer([reply](const AirFrame &) { return reply; });
    h.at(kT0);
    start_auth(h);
    // 2000 us is well short of the 15.5 ms time-out, so the end comes from the faulty answer and
    // not from the timer.
    h.at(kT0 + 2000);
    EXPECT_EQ(h.r(ErrorReg), c.error);
    EXPECT_EQ(h.r(ComIrqReg) & (ErrIRq | IdleIRq), ErrIRq | IdleIRq);
    EXPECT_EQ(h.r(Status2Reg) & MFCrypto1On, 0);
    EXPECT_EQ(h.field.frames.size(), 1u);
  }
}

TEST(ChipMfAuthent, WaitsForTwelveBytes) {
  Host h;
  h.bring_up();
  h.field.silence();
  h.w(CommandReg, MFAuthent);
  // One byte short of the twelve, so nothing may go on air; the write below completes the set and
  // starts the exchange without a new command.
  for (int i = 0; i < 11; ++i) h.w(FIFODataReg, 0);
  h.at(5000);
  EXPECT_TRUE(h.field.frames.empty());
  h.w(FIFODataReg, 0);
  h.at(6000);
  EXPECT_EQ(h.field.frames.size(), 1u);
}

class ChipCrypto1 : public testing::Test {
 protected:
  void SetUp() override {
    h.bring_up();
    card.play(h.field);
    h.at(kT0);
    start_auth(h);
    h.at(kT0 + 5000);
    // A failed authentication stops here, so the test bodies can rely on an open session and a
    // filled card.session.
    ASSERT_TRUE(h.r(Status2Reg) & MFCrypto1On);
  }
  // One Transceive of READ 4, answered with the given session.
  const AirFrame &read_block(std::uint64_t answer_session) {
    h.field.answer([answer_session](const AirFrame &) {
      AirReply r = FakeField::reply(std::vector<std::uint8_t>(18, 0x33));
      r.session = answer_session;
      return r;
    });
    // The CRC_A bytes 26 EE are part of the data because bring_up leaves the chip's own CRC
    // generation off.
    h.transceive({0x30, 0x04, 0x26, 0xEE});
    h.at(h.now + 5000);
    // The reference points into the frames vector, so the next exchange may invalidate it.
    return h.field.frames.back().frame;
  }

  Host h;
  CardScript card{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
};

TEST_F(ChipCrypto1, LaterFramesCarryTheSession) {
  const AirFrame &f = read_block(card.session);
  EXPECT_EQ(f.session, card.session);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
  EXPECT_EQ(h.read_fifo(), std::vector<std::uint8_t>(18, 0x33));  // deciphered for the host
}

TEST_F(ChipCrypto1, AnswerUnderOtherSessionIsParityError) {
  // Zero is a plain answer, the other value differs from the real session in one bit. Both rounds
  // share one host: starting Transceive clears ErrorReg, so the second error is its own.
  for (std::uint64_t other : {std::uint64_t(0), card.session ^ 1}) {
    read_block(other);
    EXPECT_EQ(h.r(ErrorReg), ParityErr);
    EXPECT_NE(h.read_fifo(), std::vector<std::uint8_t>(18, 0x33));  // garbage
  }
}

TEST_F(ChipCrypto1, HostClearingMfCrypto1OnSendsPlain) {
  h.w(Status2Reg, MFCrypto1On);  // writing 1 keeps it
  EXPECT_TRUE(h.r(Status2Reg) & MFCrypto1On);
  h.w(Status2Reg, 0x00);
  EXPECT_EQ(h.r(Status2Reg) & MFCrypto1On, 0);
  h.w(Status2Reg, MFCrypto1On);  // and cannot set it again
  EXPECT_EQ(h.r(Status2Reg) & MFCrypto1On, 0);
  // With the bit cleared, the frame goes out with session 0 and a plain answer is received without
  // a parity error.
  EXPECT_EQ(read_block(0).session, 0u);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
}

}  // namespace
}  // namespace sim::test
