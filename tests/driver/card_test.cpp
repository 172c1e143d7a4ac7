// Card activation and MIFARE Classic memory operations against the double's
// chip model: the frames that reach the card, the status of every outcome,
// and which caller buffers are written.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "case_names.h"
#include "fake_bus.h"
#include "rc522.h"

using fake::Ack;
using fake::Answer;
using fake::Frame;
using fake::NoAnswer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The card answers the frames in order; after the list it stays silent.
fake::Responder Answers(std::vector<Answer> answers) {
  // The position lives behind a shared pointer because the lambda's call operator is const and the
  // responder may be copied; all copies then advance the same position.
  auto next = std::make_shared<std::size_t>(0);
  return [answers = std::move(answers), next](const Frame &) {
    return *next < answers.size() ? answers[(*next)++] : NoAnswer();
  };
}

// last_bits is the number of valid bits in the final byte, with 0 meaning all eight. Two bytes
// with 7 make 15 bits, two bytes with 0 make 16.
Answer Bits(Bytes bytes, std::uint8_t last_bits = 0) { return Answer{std::move(bytes), last_bits}; }
// One received byte together with the given error flags. The third value of an Answer carries the
// interrupt flags; the cases named after the timer set its lowest bit.
Answer Error(std::uint8_t error_reg) { return Answer{{0x00}, 0, 0x30, error_reg}; }

// Appends the CRC low byte first, the order in which it goes over the air. For 50 00 the CRC is
// 0xCD57, so the frame ends in 57 CD.
Bytes WithCrc(Bytes data) {
  const std::uint16_t crc = fake::crc_a(data);
  data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  data.push_back(static_cast<std::uint8_t>(crc >> 8));
  return data;
}

// An expected transceive frame. tx_last_bits is 7 for the short request frames and 0 for frames of
// whole bytes.
Frame Tx(Bytes bytes, std::uint8_t tx_last_bits = 0) { return Frame{PCD_TRANSCEIVE, tx_last_bits, std::move(bytes)}; }

std::vector<Frame> Sent() { return fake::frames(); }

class Card : public ::testing::Test {
 protected:
  // Registers, access log and recorded frames belong to the emulated chip, not to the fixture, so
  // each test has to start by clearing them.
  void SetUp() override { fake::reset(); }
};

// ---- PcdRequest ----

class Request : public Card, public ::testing::WithParamInterface<std::uint8_t> {};

// Starts with the crypto bit set in Status2Reg and the antenna off, so that both the clearing and
// the switching on show up in the log.
TEST_P(Request, SendsTheCodeAsAShortFrameAndCopiesTheAtqa) {
  fake::set(Status2Reg, 0x08);
  fake::set(TxControlReg, 0x80);
  fake::chip(Answers({Bits({0x04, 0x00})}));
  std::uint8_t type[2] = {0xEE, 0xEE};
  EXPECT_EQ(PcdRequest(GetParam(), type), STATUS_OK);
  EXPECT_EQ(type[0], 0x04);
  EXPECT_EQ(type[1], 0x00);
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({GetParam()}, 7)}));
  // Compares the first six accesses exactly: crypto off, 7-bit framing, then antenna on, where
  // 0x80 becomes 0x83, all before the sixth access, the ComIEnReg write. A changed order in
  // PcdRequest fails here even if the final register values are the same.
  const std::vector<fake::Access> before_engine(fake::log().begin(), fake::log().begin() + 6);
  EXPECT_EQ(before_engine, (std::vector<fake::Access>{fake::R(Status2Reg, 0x08), fake::W(Status2Reg, 0x00),
                                                      fake::W(BitFramingReg, 0x07), fake::R(TxControlReg, 0x80),
                                                      fake::W(TxControlReg, 0x83), fake::W(ComIEnReg, 0xF7)}));
  // The 7-bit framing is left in place after the call. PcdAnticoll sends whole bytes and must
  // therefore reset it, which its own test checks.
  EXPECT_EQ(fake::get(BitFramingReg), 0x07);
}

INSTANTIATE_TEST_SUITE_P(Codes, Request, ::testing::Values(PICC_REQALL, PICC_REQIDL),
                         [](const auto &info) { return std::string(info.param == PICC_REQALL ? "Wupa" : "Reqa"); });

TEST_F(Card, RequestRunsTheSameStepsForReqaAndWupa) {
  std::vector<std::vector<fake::Access>> logs;
  for (std::uint8_t code : {PICC_REQIDL, PICC_REQALL}) {
    // Resetting inside the loop gives both codes the same starting registers; otherwise the second
    // run would find the antenna already on and log different accesses.
    fake::reset();
    fake::chip(Answers({Bits({0x04, 0x00})}));
    std::uint8_t type[2];
    PcdRequest(code, type);
    auto log = fake::log();
    // Works on a copy of the log and blanks the one byte that is meant to differ, the request code
    // written to the FIFO. Whatever difference remains is a difference in the steps.
    for (auto &a : log)
      if (a.op == fake::Op::Write && a.reg == FIFODataReg && a.value == code) a.value = 0;
    logs.push_back(log);
  }
  EXPECT_EQ(logs[0], logs[1]);
}

struct RequestFail {
  const char *name;
  Answer answer;
};

class RequestFails : public Card, public ::testing::WithParamInterface<RequestFail> {};

// Only an error-free answer of exactly 16 bits counts as an ATQA, so 8, 15 and 24 bits all fail.
// The 0xEE filler shows that the caller's buffer is not touched on failure.
TEST_P(RequestFails, ReturnsErrAndLeavesTheTypeBuffer) {
  fake::set(TxControlReg, 0x80);
  fake::chip(Answers({GetParam().answer}));
  std::uint8_t type[2] = {0xEE, 0xEE};
  EXPECT_EQ(PcdRequest(PICC_REQALL, type), STATUS_ERR);
  EXPECT_EQ(type[0], 0xEE);
  EXPECT_EQ(type[1], 0xEE);
  EXPECT_EQ(fake::get(BitFramingReg), 0x07);
  // The antenna stays on after a failed request, so a later attempt finds the field already up.
  EXPECT_EQ(fake::get(TxControlReg) & 0x03, 0x03);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestFails,
                         ::testing::Values(RequestFail{"NoCard", NoAnswer()}, RequestFail{"EightBits", Bits({0x04})},
                                           RequestFail{"TwentyFourBits", Bits({0x04, 0x00, 0x00})},
                                           RequestFail{"FifteenBits", Bits({0x04, 0x00}, 7)},
                                           RequestFail{"Collision", Error(0x08)},
                                           RequestFail{"Silent", Answer{{}, 0, 0x00}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- PcdAnticoll ----

struct AnticollCase {
  const char *name;
  Answer answer;
  std::uint8_t status;
  std::array<std::uint8_t, 4> serial;  // afterwards; EE EE EE EE = untouched
};

class Anticoll : public Card, public ::testing::WithParamInterface<AnticollCase> {};

// The register values set first are ones an earlier step could leave behind: 7-bit framing and the
// crypto bit. Bit 7 of CollReg, ValuesAfterColl, has to be clear while the frame is out and set
// again afterwards.
TEST_P(Anticoll, ChecksTheBccAndRestoresValuesAfterColl) {
  const AnticollCase &c = GetParam();
  fake::set(CollReg, 0xA0);
  fake::set(BitFramingReg, 0x07);
  fake::set(Status2Reg, 0x08);
  bool coll_cleared_during_exchange = false;
  // Runs in the middle of PcdAnticoll, the only moment at which the temporary CollReg value can be
  // seen. It captures locals by reference, so it must not be called after this test body ends.
  fake::chip([&](const Frame &) {
    coll_cleared_during_exchange = (fake::get(CollReg) & 0x80) == 0;
    return c.answer;
  });
  std::array<std::uint8_t, 4> serial{0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(PcdAnticoll(serial.data()), c.status);
  EXPECT_EQ(serial, c.serial);
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({0x93, 0x20}, 0)}));
  EXPECT_TRUE(coll_cleared_during_exchange);
  // The whole register must return to 0xA0, not only bit 7, so the other bits have to survive the
  // change.
  EXPECT_EQ(fake::get(CollReg), 0xA0);
  EXPECT_EQ(fake::get(BitFramingReg), 0x00);
  EXPECT_EQ(fake::get(Status2Reg) & 0x08, 0);
}

// The fifth byte must equal the XOR of the first four: 11^22^33^44 is 44, so 45 fails. The serial
// is copied even then, so callers must look at the status and not at the buffer. With only 11 22
// received the XOR is 33 against a zero byte, which fails, while a collision or silence leaves the
// buffer untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, Anticoll,
    ::testing::Values(
        AnticollCase{"GoodBcc", Bits({0x11, 0x22, 0x33, 0x44, 0x44}), STATUS_OK, {0x11, 0x22, 0x33, 0x44}},
        AnticollCase{"BadBccStillCopies", Bits({0x11, 0x22, 0x33, 0x44, 0x45}), STATUS_ERR, {0x11, 0x22, 0x33, 0x44}},
        AnticollCase{"CascadeTagIsTakenAsSerial",
                     Bits({0x88, 0x04, 0xE2, 0x61, 0x88 ^ 0x04 ^ 0xE2 ^ 0x61}),
                     STATUS_OK,
                     {0x88, 0x04, 0xE2, 0x61}},
        AnticollCase{"LengthIsNotChecked",
                     Bits({0x11, 0x22, 0x33, 0x44, 0x44, 0x99, 0x98}),
                     STATUS_OK,
                     {0x11, 0x22, 0x33, 0x44}},
        // A short answer is judged against a cleared buffer: 11^22^33 = 00 matches the zero byte 4.
        AnticollCase{"ShortAnswerMatchesZeros", Bits({0x11, 0x22, 0x33}), STATUS_OK, {0x11, 0x22, 0x33, 0x00}},
        AnticollCase{"ShortAnswerFailsAgainstZeros", Bits({0x11, 0x22}), STATUS_ERR, {0x11, 0x22, 0x00, 0x00}},
        AnticollCase{"NoCardPassesNoTagOn", NoAnswer(), STATUS_NOTAG, {0xEE, 0xEE, 0xEE, 0xEE}},
        AnticollCase{"CollisionIsErr", Error(0x08), STATUS_ERR, {0xEE, 0xEE, 0xEE, 0xEE}},
        AnticollCase{"Silent", Answer{{}, 0, 0x00}, STATUS_ERR, {0xEE, 0xEE, 0xEE, 0xEE}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- PcdSelect ----

TEST_F(Card, SelectSendsSerialBccAndCrc) {
  // Sets the crypto bit as if an earlier authentication were still active; the SELECT frame has to
  // go out unencrypted.
  fake::set(Status2Reg, 0x08);
  bool crypto_off_when_sent = false;
  fake::chip([&](const Frame &) {
    // Sampled while the frame is being sent, because clearing the bit only afterwards would give
    // the same final register value.
    crypto_off_when_sent = (fake::get(Status2Reg) & 0x08) == 0;
    return Bits({0x08, 0xB6, 0xDD});
  });
  std::uint8_t serial[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(PcdSelect(serial), STATUS_OK);
  // After the four serial bytes come their XOR, 44, and the CRC bytes 51 9C. The caller passes
  // only the serial; PcdSelect adds the rest.
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44, 0x51, 0x9C})}));
  EXPECT_TRUE(crypto_off_when_sent);
  EXPECT_EQ(serial[0], 0x11);
  EXPECT_EQ(serial[3], 0x44);
}

struct SelectCase {
  const char *name;
  Answer answer;
  std::uint8_t status;
};

class Select : public Card, public ::testing::WithParamInterface<SelectCase> {};

// The 24 bits are the SAK and two CRC bytes. Only the length and the exchange status are judged:
// 00 11 22 passes although 11 22 is not the CRC of 00. A missing card gives STATUS_ERR here,
// unlike PcdAnticoll, which passes STATUS_NOTAG on.
TEST_P(Select, NeedsExactly24Bits) {
  fake::chip(Answers({GetParam().answer}));
  std::uint8_t serial[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(PcdSelect(serial), GetParam().status);
  EXPECT_EQ(Sent().at(0).bytes, WithCrc({0x93, 0x70, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE ^ 0xAD ^ 0xBE ^ 0xEF}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Select,
                         ::testing::Values(SelectCase{"AnySak", Bits({0x00, 0x11, 0x22}), STATUS_OK},
                                           SelectCase{"SixteenBits", Bits({0x08, 0xB6}), STATUS_ERR},
                                           SelectCase{"ThirtyTwoBits", Bits({0x08, 0xB6, 0xDD, 0x00}), STATUS_ERR},
                                           SelectCase{"NoCard", NoAnswer(), STATUS_ERR},
                                           SelectCase{"TimerWith24Bits", Answer{{0x08, 0xB6, 0xDD}, 0, 0x31},
                                                      STATUS_ERR},
                                           SelectCase{"ParityError", Error(0x02), STATUS_ERR}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- PcdHalt ----

class Halt : public Card, public ::testing::WithParamInterface<Answer> {};

// A card that accepts HLTA stays silent, so silence cannot be told from an absent card, and
// PcdHalt reports STATUS_OK for every outcome listed, including a protocol error and an engine
// that runs out.
TEST_P(Halt, SendsHltaAndAlwaysReturnsOk) {
  fake::set(BitFramingReg, 0x00);
  fake::set(Status2Reg, 0x08);
  fake::chip(Answers({GetParam()}));
  EXPECT_EQ(PcdHalt(), STATUS_OK);
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({0x50, 0x00, 0x57, 0xCD})}));
  // The crypto bit is left as it was, so that HLTA still goes out encrypted to an authenticated
  // card.
  EXPECT_TRUE(fake::accesses_of(Status2Reg).empty());
  // Setting and clearing StartSend are each a read followed by a write, which makes four. Any more
  // would mean that PcdHalt changed the framing itself.
  EXPECT_EQ(fake::accesses_of(BitFramingReg).size(), 4u);  // the engine's StartSend set and clear
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Halt, ::testing::Values(NoAnswer(), Error(0x01), Ack(0x04), Answer{{}, 0, 0x00}),
                         ReadableName{});

// ---- PcdAuthState ----

struct AuthCase {
  const char *name;
  Answer answer;
  std::uint8_t status;
  // True when the exchange ended without an error, so that the crypto bit decides the result;
  // false when the engine already failed and Status2Reg must not be consulted.
  bool reads_status2_after;
};

class Auth : public Card, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Auth, RunsMFAuthentWithTwelveBytesAndTestsMFCrypto1On) {
  const AuthCase &c = GetParam();
  fake::chip(Answers({c.answer}));
  std::uint8_t key[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // The fifth byte, 0x99, is a marker: it must not appear in the frame, since only four serial
  // bytes are used.
  std::uint8_t serial[5] = {0x11, 0x22, 0x33, 0x44, 0x99};
  EXPECT_EQ(PcdAuthState(PICC_AUTHENT1A, 7, key, serial), c.status);
  // Twelve bytes: command 60, block 07, six key bytes and four serial bytes. MFAuthent takes them
  // without a CRC.
  EXPECT_EQ(Sent(), (std::vector<Frame>{Frame{
                        PCD_AUTHENT, 0, {0x60, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44}}}));
  const auto &log = fake::log();
  if (c.reads_status2_after) {
    EXPECT_EQ(log.back().op, fake::Op::Read);
    EXPECT_EQ(log.back().reg, Status2Reg);
    // The engine first returns the chip to idle and only then is the crypto bit read, so the read
    // has to be the very last access.
    EXPECT_EQ(log[log.size() - 2], fake::W(CommandReg, PCD_IDLE));
  } else {
    EXPECT_EQ(log.back(), fake::W(CommandReg, PCD_IDLE));
  }
  EXPECT_EQ(fake::accesses_of(Status2Reg).size(), c.reads_status2_after ? 1u : 0u);
}

// The last value is whether the chip ends with its crypto unit on. EngineRunsOut and ProtocolError
// set it and still expect STATUS_ERR, which shows that a failed exchange outweighs the bit.
// TimerWithoutCrypto1 reaches the bit test and fails there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Auth,
    ::testing::Values(AuthCase{"Authenticated", Answer{{}, 0, 0x10, 0x00, true}, STATUS_OK, true},
                      AuthCase{"WrongKeyLeavesCrypto1Off", Answer{{}, 0, 0x10, 0x00, false}, STATUS_ERR, true},
                      AuthCase{"TimerWithoutCrypto1", Answer{{}, 0, 0x01, 0x00, false}, STATUS_ERR, true},
                      AuthCase{"EngineRunsOut", Answer{{}, 0, 0x00, 0x00, true}, STATUS_ERR, false},
                      AuthCase{"ProtocolError", Answer{{}, 0, 0x10, 0x01, true}, STATUS_ERR, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The command code alone selects the key: 0x61 is passed on as given, with the key bytes in the
// same place as for key A.
TEST_F(Card, AuthWithKeyBSendsTheCodeUnchanged) {
  fake::chip(Answers({Answer{{}, 0, 0x10, 0x00, true}}));
  std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t serial[4] = {1, 2, 3, 4};
  EXPECT_EQ(PcdAuthState(PICC_AUTHENT1B, 0x3F, key, serial), STATUS_OK);
  EXPECT_EQ(Sent().at(0).bytes, (Bytes{0x61, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}));
}

// ---- PcdRead ----

TEST_F(Card, ReadFramesCarryCrcA) {
  // No answer is supplied, so both reads fail; only the frames that were sent are of interest.
  fake::chip(Answers({}));
  std::uint8_t data[16];
  PcdRead(4, data);
  PcdRead(0, data);
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({0x30, 0x04, 0x26, 0xEE}), Tx({0x30, 0x00, 0x02, 0xA8})}));
}

// Sixteen different bytes, B0 to BF, so that a shifted or truncated copy cannot compare equal.
Bytes Block() {
  Bytes b;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(0xB0 + i));
  return b;
}

struct ReadCase {
  const char *name;
  Answer answer;
  std::uint8_t status;
};

class Read : public Card, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Read, CopiesSixteenBytesOnlyFor144Bits) {
  fake::chip(Answers({GetParam().answer}));
  // One byte longer than a block. The last byte is a guard that shows whether the two CRC bytes
  // spill past the caller's 16.
  std::array<std::uint8_t, 17> data;
  data.fill(0xEE);
  EXPECT_EQ(PcdRead(4, data.data()), GetParam().status);
  const Bytes block = Block();
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(data[i], GetParam().status == STATUS_OK ? block[i] : 0xEE) << "byte " << i;
  }
  EXPECT_EQ(data[16], 0xEE);
}

// Lets a case put two bytes of its own where the CRC belongs.
Bytes BlockThen(Bytes tail) {
  Bytes b = Block();
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// 144 bits are 16 data bytes and 2 CRC bytes, 18 times 8. The CRC value itself is not compared, so
// a tail of 00 00 still succeeds; 128 bits without a tail do not. Timer and parity cases carry the
// full length and still fail, because the status is judged as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Read,
    ::testing::Values(ReadCase{"ValidCrc", Bits(WithCrc(Block())), STATUS_OK},
                      ReadCase{"CrcNotChecked", Bits(BlockThen({0x00, 0x00})), STATUS_OK},
                      ReadCase{"Only128Bits", Bits(Block()), STATUS_ERR}, ReadCase{"Nak", Ack(0x04), STATUS_ERR},
                      ReadCase{"NoCard", NoAnswer(), STATUS_ERR},
                      ReadCase{"TimerWith144Bits", Answer{WithCrc(Block()), 0, 0x21}, STATUS_ERR},
                      ReadCase{"ParityError", Answer{WithCrc(Block()), 0, 0x30, 0x02}, STATUS_ERR}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ACK test, through the first step of PcdWrite ----

struct AckCase {
  const char *name;
  Answer answer;
  bool passes;
};

class AckTest : public Card, public ::testing::WithParamInterface<AckCase> {};

// The case's answer meets the write command, and the second Ack is used only if that answer
// passed. The number of frames, 2 or 1, therefore shows whether the data was sent, which the
// status alone would not.
TEST_P(AckTest, NeedsStatusOkFourBitsAndLowNibble0x0A) {
  fake::chip(Answers({GetParam().answer, Ack()}));
  Bytes data = Block();
  EXPECT_EQ(PcdWrite(4, data.data()), GetParam().passes ? STATUS_OK : STATUS_ERR);
  EXPECT_EQ(Sent().size(), GetParam().passes ? 2u : 1u);
}

// An ACK is four bits with the value A. FA passes because only the low nibble counts, while 0A
// received as eight bits fails on its length. With the timer flag or an error flag set, even a
// correct nibble is refused.
INSTANTIATE_TEST_SUITE_P(Cases, AckTest,
                         ::testing::Values(AckCase{"Ack", Ack(0x0A), true},
                                           AckCase{"HighNibbleIgnored", Ack(0xFA), true},
                                           AckCase{"Nak4", Ack(0x04), false}, AckCase{"Nak0", Ack(0x00), false},
                                           AckCase{"EightBitAck", Bits({0x0A}), false},
                                           AckCase{"NoCard", NoAnswer(), false},
                                           AckCase{"TimerWithAck", Answer{{0x0A}, 4, 0x21}, false},
                                           AckCase{"ErrorWithAck", Answer{{0x0A}, 4, 0x30, 0x01}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- PcdWrite, PcdValue, PcdBakValue: frames and the stage that fails ----

TEST_F(Card, WriteSendsCommandThenDataAfterAck) {
  fake::chip(Answers({Ack(), Ack()}));
  Bytes data = Block();
  // Kept for the comparison at the end: the data frame needs two CRC bytes, and adding them must
  // not alter the caller's block.
  const Bytes before = data;
  EXPECT_EQ(PcdWrite(4, data.data()), STATUS_OK);
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx({0xA0, 0x04, 0x7B, 0xF7}), Tx(WithCrc(Block()))}));
  EXPECT_EQ(data, before);
}

TEST_F(Card, WriteFailsOnTheSecondAck) {
  // The command is accepted and the data refused, so both frames have gone out and the error has
  // to come from the second check.
  fake::chip(Answers({Ack(), Ack(0x04)}));
  Bytes data = Block();
  EXPECT_EQ(PcdWrite(4, data.data()), STATUS_ERR);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(Card, ValueFramesTransferBackToTheSameBlock) {
  // The middle NoAnswer is the normal case: a card does not acknowledge the operand of a value
  // command, so silence there means success.
  fake::chip(Answers({Ack(), NoAnswer(), Ack()}));
  std::uint8_t operand[4] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(PcdValue(PICC_INCREMENT, 5, operand), STATUS_OK);
  // Command, operand and transfer each carry their own CRC. The transfer, B0, names block 5 again,
  // and it is this step that writes the result to the card's memory.
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx(WithCrc({0xC1, 0x05})), Tx(WithCrc({0x01, 0x02, 0x03, 0x04})),
                                        Tx(WithCrc({0xB0, 0x05}))}));
}

TEST_F(Card, BakValueRestoresSourceAndTransfersToTarget) {
  fake::chip(Answers({Ack(), NoAnswer(), Ack()}));
  EXPECT_EQ(PcdBakValue(5, 6), STATUS_OK);
  // RESTORE needs an operand although the card ignores its value, so four zero bytes are sent,
  // followed by their CRC, 00 56. Block 5 is read and block 6 is written.
  EXPECT_EQ(Sent(), (std::vector<Frame>{Tx(WithCrc({0xC2, 0x05})), Tx({0x00, 0x00, 0x00, 0x00, 0x00, 0x56}),
                                        Tx(WithCrc({0xB0, 0x06}))}));
}

struct StagedCase {
  const char *name;
  bool bak;  // PcdBakValue, else PcdValue(DECREMENT)
  std::vector<Answer> answers;
  std::uint8_t status;
  // Frames sent before the call gave up: 1 means the command failed, 2 the operand, and 3 that the
  // transfer was reached.
  std::size_t frames;
};

class Staged : public Card, public ::testing::WithParamInterface<StagedCase> {};

// The operand matters only for PcdValue; PcdBakValue supplies its own.
TEST_P(Staged, StopsAtTheFailingExchange) {
  const StagedCase &c = GetParam();
  fake::chip(Answers(c.answers));
  std::uint8_t operand[4] = {0x10, 0x00, 0x00, 0x00};
  const std::uint8_t status = c.bak ? PcdBakValue(8, 9) : PcdValue(PICC_DECREMENT, 8, operand);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(Sent().size(), c.frames);
}

// Silence or a NAK after the operand does not stop the sequence, so those rows still send three
// frames and succeed. An error flag or an engine that runs out at the same place stops it after
// two, and no transfer is sent. The transfer needs a real ACK, so silence there is a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Staged,
    ::testing::Values(StagedCase{"ValueNakOnCommand", false, {Ack(0x04)}, STATUS_ERR, 1},
                      StagedCase{"ValueOperandAnsweredWithNak", false, {Ack(), Ack(0x04), Ack()}, STATUS_OK, 3},
                      StagedCase{"ValueOperandSilent", false, {Ack(), NoAnswer(), Ack()}, STATUS_OK, 3},
                      StagedCase{"ValueOperandError", false, {Ack(), Error(0x01)}, STATUS_ERR, 2},
                      StagedCase{"ValueOperandRunsOut", false, {Ack(), Answer{{}, 0, 0x00}}, STATUS_ERR, 2},
                      StagedCase{"ValueTransferNak", false, {Ack(), NoAnswer(), Ack(0x04)}, STATUS_ERR, 3},
                      StagedCase{"ValueTransferSilent", false, {Ack(), NoAnswer(), NoAnswer()}, STATUS_ERR, 3},
                      StagedCase{"BakNakOnRestore", true, {Ack(0x04)}, STATUS_ERR, 1},
                      StagedCase{"BakOperandAnswered", true, {Ack(), Ack(0x04), Ack()}, STATUS_OK, 3},
                      StagedCase{"BakOperandError", true, {Ack(), Error(0x10)}, STATUS_ERR, 2},
                      StagedCase{"BakTransferNak", true, {Ack(), NoAnswer(), Ack(0x04)}, STATUS_ERR, 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Card, MemoryOperationsLeaveFramingCryptoAndAntennaAlone) {
  fake::set(BitFramingReg, 0x00);
  // These operations run on an authenticated card. Clearing the crypto bit on the way would end
  // the encrypted session.
  fake::set(Status2Reg, 0x08);
  // Two answers for the write and three for each value operation, eight in all, in the order of
  // the calls below; a wrong count would shift the later answers.
  fake::chip(Answers({Ack(), Ack(), Ack(), NoAnswer(), Ack(), Ack(), NoAnswer(), Ack()}));
  Bytes data = Block();
  std::uint8_t operand[4] = {1, 0, 0, 0};
  EXPECT_EQ(PcdWrite(4, data.data()), STATUS_OK);
  EXPECT_EQ(PcdValue(PICC_RESTORE, 5, operand), STATUS_OK);
  EXPECT_EQ(PcdBakValue(5, 6), STATUS_OK);
  for (std::uint8_t reg : {Status2Reg, TxControlReg, CollReg}) {
    EXPECT_TRUE(fake::accesses_of(reg).empty()) << "register 0x" << std::hex << int(reg);
  }
  for (const auto &a : fake::accesses_of(BitFramingReg)) {
    if (a.op == fake::Op::Write) {
      // The mask drops bit 7, StartSend, which the engine sets and clears for each frame; the
      // remaining framing bits must stay 0.
      EXPECT_EQ(a.value & 0x7F, 0u);  // only StartSend changes
    }
  }
}

}  // namespace
