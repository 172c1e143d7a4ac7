// MIFARE Classic and Type 2 card commands over the reader chip.
#include "link.h"

#include "rc522.h"

namespace cardops {

using picc::sleep_us;

namespace {

constexpr std::uint8_t ClearAllIrq = 0x7F;  // ComIrqReg with Set1 = 0
constexpr std::uint8_t Ack = 0x0A;

// Time-outs (MIFARE Classic EV1 data sheet: READ, WRITE part 1 and value
// part 1/2 5 ms, WRITE part 2 and TRANSFER 10 ms; NTAG21x READ 5 ms, WRITE
// 10 ms).  Authentication parts are 1 ms each; the wait for MFAuthent is
// longer so that a slow card is not taken for a wrong key.
constexpr unsigned ReadTimeoutUs = 5000;
constexpr unsigned WriteTimeoutUs = 10000;
constexpr unsigned AuthTimeoutUs = 10000;
constexpr unsigned AuthPolls = 10;
constexpr unsigned AuthPollUs = 1000;
constexpr unsigned FieldOffUs = 5000;
constexpr unsigned FieldOnUs = 5000;

// Type 2 commands (NTAG21x data sheet).
constexpr std::uint8_t T2_GET_VERSION = 0x60;
constexpr std::uint8_t T2_READ = 0x30;
constexpr std::uint8_t T2_WRITE = 0xA2;
constexpr std::uint8_t T2_PWD_AUTH = 0x1B;
constexpr std::uint8_t T2_READ_CNT = 0x39;
constexpr std::uint8_t T2_READ_SIG = 0x3C;
// Gen1a backdoor.
constexpr std::uint8_t Gen1aUnlock1 = 0x40;  // 7 bits
constexpr std::uint8_t Gen1aUnlock2 = 0x43;

Reply from(const picc::Reply &r, bool check_crc) {
  Reply out;
  if (r.result == picc::Result::no_answer) return out;
  if (r.result != picc::Result::ok) {
    out.answer = Answer::damaged;
    return out;
  }
  if (r.length == 1 && r.last_bits == 4) {
    out.code = r.bytes[0] & 0x0F;
    out.answer = out.code == Ack ? Answer::ack : Answer::nak;
    return out;
  }
  if (r.last_bits != 0) {
    out.answer = Answer::damaged;
    return out;
  }
  std::size_t n = r.length;
  if (check_crc) {
    if (n < 3) {
      out.answer = Answer::damaged;
      return out;
    }
    const std::uint16_t crc = picc::crc_a(std::span(r.bytes, n - 2));
    if (r.bytes[n - 2] != (crc & 0xFF) || r.bytes[n - 1] != (crc >> 8)) {
      out.answer = Answer::damaged;
      return out;
    }
    n -= 2;
  }
  out.answer = Answer::ack;
  out.data.assign(r.bytes, r.bytes + n);
  return out;
}

}  // namespace

void Link::crypto_off() { ClearBitMask(Status2Reg, MFCrypto1On); }

std::optional<picc::Card> Link::activate() {
  crypto_off();
  std::uint8_t atqa[2] = {};
  const picc::Result r = pcd_.request(PICC_REQALL, atqa);
  if (r != picc::Result::ok) return std::nullopt;
  picc::Card card;
  if (pcd_.select(card) != picc::Result::ok) return std::nullopt;
  card.atqa[0] = atqa[0];
  card.atqa[1] = atqa[1];
  return card;
}

void Link::halt() {
  (void)pcd_.halt();
  crypto_off();
}

void Link::field_reset() {
  crypto_off();
  ClearBitMask(TxControlReg, picc::TxRFEn);
  sleep_us(FieldOffUs);
  SetBitMask(TxControlReg, picc::TxRFEn);
  sleep_us(FieldOnUs);
}

Reply Link::command(std::span<const std::uint8_t> frame, unsigned timeout_us) {
  std::uint8_t buf[64];
  const std::size_t n = frame.size() < sizeof buf - 2 ? frame.size() : sizeof buf - 2;
  for (std::size_t i = 0; i < n; ++i) buf[i] = frame[i];
  const std::uint16_t crc = picc::crc_a(std::span(buf, n));
  buf[n] = static_cast<std::uint8_t>(crc & 0xFF);
  buf[n + 1] = static_cast<std::uint8_t>(crc >> 8);
  return from(pcd_.transceive(std::span(buf, n + 2), 0, 0, timeout_us), true);
}

bool Link::authenticate(KeyType type, std::uint8_t block, const Key &key, const picc::Card &card) {
  // A 7- or 10-byte UID authenticates with its last four bytes.
  const std::uint8_t *uid = card.uid + (card.uid_size > 4 ? card.uid_size - 4 : 0);
  pcd_.set_timeout(AuthTimeoutUs);
  WriteRawRC(CommandReg, PCD_IDLE);
  WriteRawRC(FIFOLevelReg, FlushBuffer);
  WriteRawRC(FIFODataReg, type == KeyType::a ? PICC_AUTHENT1A : PICC_AUTHENT1B);
  WriteRawRC(FIFODataReg, block);
  for (std::uint8_t b : key) WriteRawRC(FIFODataReg, b);
  for (int i = 0; i < 4; ++i) WriteRawRC(FIFODataReg, uid[i]);
  WriteRawRC(ComIrqReg, ClearAllIrq);
  WriteRawRC(CommandReg, PCD_AUTHENT);
  // Both parts of the exchange, then the timer's time-out when the card is silent.
  sleep_us(AuthTimeoutUs / 4);
  std::uint8_t irq = 0;
  for (unsigned i = 0; i <= AuthPolls * 2; ++i) {
    irq = ReadRawRC(ComIrqReg);
    if ((irq & (IdleIRq | TimerIRq | ErrIRq)) != 0) break;
    sleep_us(AuthPollUs);
  }
  if ((irq & IdleIRq) == 0) WriteRawRC(CommandReg, PCD_IDLE);
  return (ReadRawRC(Status2Reg) & MFCrypto1On) != 0 && (irq & IdleIRq) != 0;
}

std::optional<std::array<std::uint8_t, 16>> Link::read_block(std::uint8_t block) {
  const std::uint8_t frame[2] = {T2_READ, block};
  const Reply r = command(frame, ReadTimeoutUs);
  if (r.answer != Answer::ack || r.data.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = r.data[i];
  return out;
}

std::optional<std::array<std::uint8_t, 16>> Link::read_pages(std::uint8_t page) { return read_block(page); }

Answer Link::write_block(std::uint8_t block, std::span<const std::uint8_t, 16> data) {
  const std::uint8_t part1[2] = {PICC_WRITE, block};
  Reply r = command(part1, ReadTimeoutUs);
  if (r.answer != Answer::ack || !r.data.empty()) return r.answer == Answer::ack ? Answer::damaged : r.answer;
  r = command(data, WriteTimeoutUs);
  if (r.answer == Answer::ack && !r.data.empty()) return Answer::damaged;
  return r.answer;
}

Answer Link::value_op(std::uint8_t code, std::uint8_t block, std::int32_t operand) {
  const std::uint8_t part1[2] = {code, block};
  Reply r = command(part1, ReadTimeoutUs);
  if (r.answer != Answer::ack || !r.data.empty()) return r.answer == Answer::ack ? Answer::damaged : r.answer;
  const auto u = static_cast<std::uint32_t>(operand);
  const std::uint8_t part2[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  r = command(part2, ReadTimeoutUs);
  // Success is silence; a NAK refuses the operand.
  if (r.answer == Answer::silent) return Answer::ack;
  return r.answer == Answer::nak ? Answer::nak : Answer::damaged;
}

Answer Link::transfer(std::uint8_t block) {
  const std::uint8_t frame[2] = {PICC_TRANSFER, block};
  const Reply r = command(frame, WriteTimeoutUs);
  if (r.answer == Answer::ack && !r.data.empty()) return Answer::damaged;
  return r.answer;
}

bool Link::probe_gen1a() {
  crypto_off();
  (void)pcd_.halt();
  const std::uint8_t unlock1[1] = {Gen1aUnlock1};
  Reply r = from(pcd_.transceive(unlock1, 7, 0, picc::ActivationTimeoutUs), false);
  if (r.answer != Answer::ack || r.code != Ack) return false;
  const std::uint8_t unlock2[1] = {Gen1aUnlock2};
  r = from(pcd_.transceive(unlock2, 0, 0, picc::ActivationTimeoutUs), false);
  return r.answer == Answer::ack && r.code == Ack;
}

std::optional<std::array<std::uint8_t, 8>> Link::get_version() {
  const std::uint8_t frame[1] = {T2_GET_VERSION};
  const Reply r = command(frame, ReadTimeoutUs);
  if (r.answer != Answer::ack || r.data.size() != 8) return std::nullopt;
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = r.data[i];
  return out;
}

Answer Link::write_page(std::uint8_t page, std::span<const std::uint8_t, 4> data) {
  const std::uint8_t frame[6] = {T2_WRITE, page, data[0], data[1], data[2], data[3]};
  const Reply r = command(frame, WriteTimeoutUs);
  if (r.answer == Answer::ack && !r.data.empty()) return Answer::damaged;
  return r.answer;
}

std::optional<std::array<std::uint8_t, 2>> Link::pwd_auth(std::span<const std::uint8_t, 4> pwd) {
  const std::uint8_t frame[5] = {T2_PWD_AUTH, pwd[0], pwd[1], pwd[2], pwd[3]};
  const Reply r = command(frame, ReadTimeoutUs);
  if (r.answer != Answer::ack || r.data.size() != 2) return std::nullopt;
  return std::array<std::uint8_t, 2>{r.data[0], r.data[1]};
}

std::optional<std::uint32_t> Link::read_counter(std::uint8_t counter) {
  const std::uint8_t frame[2] = {T2_READ_CNT, counter};
  const Reply r = command(frame, ReadTimeoutUs);
  if (r.answer != Answer::ack || r.data.size() != 3) return std::nullopt;
  return std::uint32_t(r.data[0]) | std::uint32_t(r.data[1]) << 8 | std::uint32_t(r.data[2]) << 16;
}

std::optional<std::array<std::uint8_t, 32>> Link::read_signature() {
  const std::uint8_t frame[2] = {T2_READ_SIG, 0x00};
  const Reply r = command(frame, ReadTimeoutUs);
  if (r.answer != Answer::ack || r.data.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = r.data[i];
  return out;
}

}  // namespace cardops
