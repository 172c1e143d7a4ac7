// MIFARE Classic commands of a card in ACTIVE state: authentication, READ,
// WRITE, INCREMENT, DECREMENT, RESTORE, TRANSFER and HLTA.
//
// Crypto1 is modelled by air.h's session values: after authentication every
// frame must carry the card's session; a frame that does not is garbage to
// the card (what a real card deciphers with a different cipher state), and the
// card falls back to IDLE/HALT without answering.
#include <cstring>

#include "card.h"
#include "mix.h"

namespace sim::cards {

namespace {

constexpr std::uint8_t PICC_HALT = 0x50;
constexpr std::uint8_t PICC_AUTHENT1A = 0x60;
constexpr std::uint8_t PICC_AUTHENT1B = 0x61;
constexpr std::uint8_t PICC_READ = 0x30;
constexpr std::uint8_t PICC_WRITE = 0xA0;
constexpr std::uint8_t PICC_DECREMENT = 0xC0;
constexpr std::uint8_t PICC_INCREMENT = 0xC1;
constexpr std::uint8_t PICC_RESTORE = 0xC2;
constexpr std::uint8_t PICC_TRANSFER = 0xB0;

constexpr std::uint8_t MF_ACK = 0x0A;
// NAK codes (MF1S50yyX/V1 Table 10): invalid operation 0h/4h, parity or CRC
// error 1h/5h, the first of each pair while the transfer buffer is valid.
constexpr std::uint8_t MF_NAK_INVALID_TB_VALID = 0x0;
constexpr std::uint8_t MF_NAK_CRC_TB_VALID = 0x1;
constexpr std::uint8_t MF_NAK_INVALID = 0x4;
constexpr std::uint8_t MF_NAK_CRC = 0x5;

constexpr std::size_t kCommandBits = 32;       // code, block, CRC_A
constexpr std::size_t kReaderAnswerBits = 64;  // {nR, aR}
constexpr std::size_t kWriteDataBits = 144;    // 16 bytes, CRC_A
constexpr std::size_t kOperandBits = 48;       // 4 bytes, CRC_A

bool crc_ok(const AirFrame &f) {
  if (f.bits < 24 || f.bits % 8) return false;
  const std::size_t n = f.bits / 8 - 2;
  const std::uint16_t crc = crc_a(f.data, n);
  return f.data[n] == std::uint8_t(crc) && f.data[n + 1] == std::uint8_t(crc >> 8);
}

bool is_memory_command(std::uint8_t c) {
  return c == PICC_READ || c == PICC_WRITE || c == PICC_DECREMENT || c == PICC_INCREMENT || c == PICC_RESTORE ||
         c == PICC_TRANSFER;
}

}  // namespace

std::uint32_t Card::next_nonce() {
  // The card's nonce generator; only unpredictability per run matters here.
  return std::uint32_t(splitmix64(prng_) >> 32);
}

// Which four UID bytes take part in the authentication: the UID itself for a
// 4-byte UID, else the last four bytes (uid3-uid6 of a 7-byte UID, uid6-uid9
// of a 10-byte one).  Unsure for real 7-byte cards; the last four bytes are
// what is commonly observed.
const std::uint8_t *Card::auth_uid() const { return &cfg_.uid[cfg_.uid.size() - 4]; }

bool Card::block_exists(std::size_t block) const { return block < classic::block_count(cfg_.type); }

std::uint8_t Card::trailer_cond(std::size_t sector, bool *valid) const {
  std::uint8_t cond[4];
  *valid = classic::decode_access(&memory_[classic::trailer_of(sector) * classic::kBlockSize + 6], cond);
  return cond[3];
}

bool Card::sector_accessible(std::size_t block) const {
  if (!block_exists(block) || classic::sector_of(block) != auth_sector_) return false;
  std::uint8_t cond[4];
  const std::size_t t = classic::trailer_of(auth_sector_) * classic::kBlockSize;
  // Access bits whose inverted copy does not match block the whole sector.
  if (!classic::decode_access(&memory_[t + 6], cond)) return false;
  // Key B that the trailer makes readable cannot serve for memory access.
  if (key_ == classic::Key::B && classic::key_b_readable(cond[3])) return false;
  return true;
}

bool Card::data_op_allowed(std::size_t block, classic::DataOp op) const {
  if (!sector_accessible(block) || classic::is_trailer(block)) return false;
  std::uint8_t cond[4];
  classic::decode_access(&memory_[classic::trailer_of(auth_sector_) * classic::kBlockSize + 6], cond);
  return classic::data_allowed(cond[classic::access_group(block)], op, key_);
}

bool Card::ack(Answer &out) {
  out = Answer{};
  out.data[0] = MF_ACK;
  out.bits = 4;
  out.session = session_;
  return true;
}

bool Card::nak(bool crc_error, Answer &out) {
  out = Answer{};
  out.data[0] = crc_error ? (transfer_valid_ ? MF_NAK_CRC_TB_VALID : MF_NAK_CRC)
                          : (transfer_valid_ ? MF_NAK_INVALID_TB_VALID : MF_NAK_INVALID);
  out.bits = 4;
  out.session = session_;
  fall_back();  // after a NAK the card must be woken, selected and authenticated again
  return true;
}

bool Card::active(const AirFrame &frame, Answer &out) {
  if (is_type2(cfg_.type)) return type2_active(frame, out);
  switch (phase_) {
    case Phase::BackdoorHalfOpen:
    case Phase::BackdoorOpen:
    case Phase::BackdoorWriteData: return backdoor(frame, out);
    case Phase::CompatWriteData: return fall_back();
    case Phase::AuthNonceSent: return auth_reader_answer(frame, out);
    case Phase::Authenticated:
    case Phase::WriteData:
    case Phase::ValueOperand:
      if (frame.session != session_) return fall_back();  // plain or foreign-session frame: garbage
      if (phase_ == Phase::WriteData) return write_data(frame, out);
      if (phase_ == Phase::ValueOperand) return value_operand(frame, out);
      return authenticated_command(frame, out);
    case Phase::None: break;
  }
  // ACTIVE, not authenticated: plain commands only.
  if (frame.session != 0 || frame.bits != kCommandBits) return fall_back();
  const std::uint8_t code = frame.data[0], block = frame.data[1];
  if (code == PICC_HALT && block == 0x00) return crc_ok(frame) ? halt() : fall_back();
  if (code == PICC_AUTHENT1A || code == PICC_AUTHENT1B) {
    if (!crc_ok(frame)) return nak(true, out);
    return start_auth(code, block, out);
  }
  // A memory command before authentication is refused.  Whether real cards
  // answer NAK or stay silent here is unsure; NAK 4h is the common report.
  if (is_memory_command(code)) return nak(!crc_ok(frame), out);
  return fall_back();
}

bool Card::authenticated_command(const AirFrame &frame, Answer &out) {
  if (frame.bits != kCommandBits) return fall_back();
  if (!crc_ok(frame)) return nak(true, out);
  const std::uint8_t code = frame.data[0], block = frame.data[1];
  switch (code) {
    case PICC_HALT:
      if (block != 0x00) return fall_back();
      return halt();
    case PICC_AUTHENT1A:
    case PICC_AUTHENT1B:
      // Nested authentication.  A real card sends this nT enciphered under
      // the old state; in the session model nT is always plain (air.h).
      return start_auth(code, block, out);
    case PICC_READ: return read(block, out);
    case PICC_WRITE: return write_first(block, out);
    case PICC_DECREMENT:
    case PICC_INCREMENT:
    case PICC_RESTORE: return value_first(code, block, out);
    case PICC_TRANSFER: return transfer(block, out);
    default: return fall_back();
  }
}

bool Card::start_auth(std::uint8_t code, std::uint8_t block, Answer &out) {
  if (!block_exists(block)) return nak(false, out);
  key_ = code == PICC_AUTHENT1B ? classic::Key::B : classic::Key::A;
  auth_sector_ = classic::sector_of(block);
  nt_ = next_nonce();
  out = Answer{};
  store_be32(out.data, nt_);  // nT is sent most significant byte first
  out.bits = 32;
  phase_ = Phase::AuthNonceSent;
  session_ = 0;
  transfer_valid_ = false;
  return true;
}

bool Card::auth_reader_answer(const AirFrame &frame, Answer &out) {
  // {nR, aR}: 8 bytes without CRC, under the session the reader derived.
  // nR travels as the first four bytes (most significant first); the card
  // derives the session from its own key and answers aT only if they agree.
  if (frame.bits != kReaderAnswerBits || frame.session == 0) return fall_back();
  const std::size_t t = classic::trailer_of(auth_sector_) * classic::kBlockSize;
  const std::uint8_t *key = &memory_[t + (key_ == classic::Key::A ? 0 : 10)];
  const std::uint64_t mine = crypto_session(key, auth_uid(), nt_, load_be32(frame.data));
  if (mine != frame.session) return fall_back();  // wrong key: silent
  session_ = mine;
  phase_ = Phase::Authenticated;
  out = Answer{};
  store_be32(out.data, ~nt_ * 0x9E3779B9u);  // aT; its value means nothing beyond the session
  out.bits = 32;
  out.session = session_;
  return true;
}

bool Card::read(std::uint8_t block, Answer &out) {
  std::uint8_t buf[classic::kBlockSize];
  if (classic::is_trailer(block) && sector_accessible(block)) {
    std::uint8_t cond[4];
    classic::decode_access(&memory_[block * classic::kBlockSize + 6], cond);
    const classic::TrailerRights r = classic::trailer_rights(cond[3], key_);
    const std::uint8_t *t = &memory_[block * classic::kBlockSize];
    std::memset(buf, 0, sizeof buf);  // key A always reads as zeros
    if (r.access_read) std::memcpy(buf + 6, t + 6, 4);
    if (r.key_b_read) std::memcpy(buf + 10, t + 10, 6);
  } else if (data_op_allowed(block, classic::DataOp::Read)) {
    std::memcpy(buf, &memory_[block * classic::kBlockSize], sizeof buf);
  } else {
    return nak(false, out);
  }
  put_bytes(buf, sizeof buf, true, out);
  return true;
}

bool Card::write_first(std::uint8_t block, Answer &out) {
  bool ok;
  if (block == 0) {
    ok = false;  // the manufacturer block is read-only whatever the access bits say
  } else if (classic::is_trailer(block)) {
    ok = sector_accessible(block);
    if (ok) {
      bool valid;
      const classic::TrailerRights r = classic::trailer_rights(trailer_cond(auth_sector_, &valid), key_);
      ok = r.key_a_write || r.access_write || r.key_b_write;
    }
  } else {
    ok = data_op_allowed(block, classic::DataOp::Write);
  }
  if (!ok) return nak(false, out);
  pending_block_ = block;
  phase_ = Phase::WriteData;
  return ack(out);
}

bool Card::write_data(const AirFrame &frame, Answer &out) {
  if (frame.bits != kWriteDataBits) return fall_back();
  if (!crc_ok(frame)) return nak(true, out);
  std::uint8_t *dst = &memory_[pending_block_ * classic::kBlockSize];
  if (classic::is_trailer(pending_block_)) {
    bool valid;
    const classic::TrailerRights r = classic::trailer_rights(trailer_cond(auth_sector_, &valid), key_);
    if (r.access_write) {
      // New access bits whose inverted copies do not match would lock the
      // sector for good; the card refuses them and keeps the trailer.
      std::uint8_t cond[4];
      if (!classic::decode_access(frame.data + 6, cond)) return nak(false, out);
      std::memcpy(dst + 6, frame.data + 6, 4);
    }
    if (r.key_a_write) std::memcpy(dst, frame.data, 6);
    if (r.key_b_write) std::memcpy(dst + 10, frame.data + 10, 6);
  } else {
    std::memcpy(dst, frame.data, classic::kBlockSize);
  }
  phase_ = Phase::Authenticated;
  return ack(out);
}

bool Card::value_first(std::uint8_t code, std::uint8_t block, Answer &out) {
  const classic::DataOp op =
      code == PICC_INCREMENT ? classic::DataOp::Increment : classic::DataOp::DecrementTransferRestore;
  if (!data_op_allowed(block, op) || !classic::value_block_valid(&memory_[block * classic::kBlockSize]))
    return nak(false, out);
  pending_code_ = code;
  pending_block_ = block;
  phase_ = Phase::ValueOperand;
  return ack(out);
}

bool Card::value_operand(const AirFrame &frame, Answer &out) {
  if (frame.bits != kOperandBits) return fall_back();
  if (!crc_ok(frame)) return nak(true, out);
  const std::int32_t value = classic::value_of(&memory_[pending_block_ * classic::kBlockSize]);
  const std::uint32_t operand = std::uint32_t(frame.data[0]) | std::uint32_t(frame.data[1]) << 8 |
                                std::uint32_t(frame.data[2]) << 16 | std::uint32_t(frame.data[3]) << 24;
  // 32-bit two's-complement arithmetic; what a card does on overflow is not documented.
  std::uint32_t result = std::uint32_t(value);
  if (pending_code_ == PICC_INCREMENT) result += operand;
  else if (pending_code_ == PICC_DECREMENT) result -= operand;
  transfer_value_ = std::int32_t(result);
  transfer_valid_ = true;
  phase_ = Phase::Authenticated;
  return false;  // the second part is not acknowledged
}

bool Card::transfer(std::uint8_t block, Answer &out) {
  if (block == 0 || !transfer_valid_ || !data_op_allowed(block, classic::DataOp::DecrementTransferRestore))
    return nak(false, out);
  std::uint8_t *dst = &memory_[block * classic::kBlockSize];
  // The address bytes are changed only by WRITE: the target keeps its own.
  std::uint8_t adr[4];
  std::memcpy(adr, dst + 12, 4);
  classic::make_value_block(transfer_value_, 0, dst);
  std::memcpy(dst + 12, adr, 4);
  return ack(out);
}

}  // namespace sim::cards

namespace sim::cards {

namespace {

constexpr std::uint8_t kGen1aUnlock2 = 0x43;  // after 40h: opens the backdoor
constexpr std::uint8_t kGen1aWipe = 0x41;     // after 40h: wipes the card

}  // namespace

// The Gen1a backdoor, plain frames without authentication: 43h (8 bits, no
// CRC_A) after the 7-bit 40h opens it; then READ and WRITE reach every block
// as stored (trailers with their keys, block 0 writable, access bits not
// checked).  41h after 40h wipes the card: the emulator's choice of what a
// wipe leaves, for want of a source, is every data block 00h and every
// trailer in the transport configuration, block 0 kept.
bool Card::backdoor(const AirFrame &frame, Answer &out) {
  if (frame.session != 0) return fall_back();
  if (phase_ == Phase::BackdoorHalfOpen) {
    if (frame.bits != 8) return fall_back();
    if (frame.data[0] == kGen1aUnlock2) {
      phase_ = Phase::BackdoorOpen;
      return ack(out);
    }
    if (frame.data[0] != kGen1aWipe) return fall_back();
    const std::vector<std::uint8_t> fresh = classic::factory_memory(cfg_.type, cfg_.uid, sak(), atqa());
    for (std::size_t b = 1; b < classic::block_count(cfg_.type); ++b)
      std::memcpy(&memory_[b * classic::kBlockSize], &fresh[b * classic::kBlockSize], classic::kBlockSize);
    return ack(out);
  }
  if (phase_ == Phase::BackdoorWriteData) {
    if (frame.bits != kWriteDataBits) return fall_back();
    if (!crc_ok(frame)) return nak(true, out);
    std::memcpy(&memory_[pending_block_ * classic::kBlockSize], frame.data, classic::kBlockSize);
    phase_ = Phase::BackdoorOpen;
    return ack(out);
  }
  if (frame.bits != kCommandBits) return fall_back();
  if (!crc_ok(frame)) return nak(true, out);
  const std::uint8_t code = frame.data[0], block = frame.data[1];
  if (code == PICC_HALT && block == 0x00) return halt();
  if (code != PICC_READ && code != PICC_WRITE) return fall_back();
  if (!block_exists(block)) return nak(false, out);
  if (code == PICC_READ) {
    put_bytes(&memory_[block * classic::kBlockSize], classic::kBlockSize, true, out);
    return true;
  }
  pending_block_ = block;
  phase_ = Phase::BackdoorWriteData;
  return ack(out);
}

}  // namespace sim::cards
