// ISO/IEC 14443-3 type A card states: POWER-OFF, IDLE, READY (per cascade
// level), ACTIVE, HALT; READY* and ACTIVE* are READY and ACTIVE with
// halted_ set, from which errors lead back to HALT instead of IDLE.
#include <cstring>

#include "card.h"
#include "kinds.h"
#include "type2.h"

namespace sim::cards {

namespace {

constexpr std::uint8_t REQA = 0x26;
constexpr std::uint8_t WUPA = 0x52;
constexpr std::uint8_t SEL_CL[3] = {0x93, 0x95, 0x97};
constexpr std::uint8_t NVB_SELECT = 0x70;  // 7 whole bytes: SEL, NVB, 4 UID bytes, BCC
constexpr std::uint8_t CASCADE_TAG = 0x88;
constexpr std::uint8_t kGen1aUnlock1 = 0x40;  // 7-bit frame
constexpr std::size_t kClBits = 40;           // 4 UID bytes and BCC
constexpr int kFdtN = 9;                      // REQA, WUPA, ANTICOLLISION, SELECT: exactly 9

bool bit_at(const std::uint8_t *data, std::size_t i) { return (data[i / 8] >> (i % 8)) & 1; }

void set_bit(std::uint8_t *data, std::size_t i, bool v) {
  if (v) data[i / 8] = std::uint8_t(data[i / 8] | (1u << (i % 8)));
  else data[i / 8] = std::uint8_t(data[i / 8] & ~(1u << (i % 8)));
}

}  // namespace

double frame_delay_us(const AirFrame &frame) {
  // The last bit sent is the parity bit after a whole byte (odd parity),
  // else the last data bit of the short or bit-oriented frame.
  bool last = false;
  if (frame.bits > 0) {
    if (frame.bits % 8 == 0) {
      const std::uint8_t b = frame.data[frame.bits / 8 - 1];
      last = (__builtin_popcount(b) % 2) == 0;
    } else {
      last = bit_at(frame.data, frame.bits - 1);
    }
  }
  return double(kFdtN * 128 + (last ? 84 : 20)) / 13.56;
}

Card::Card(const CardConfig &cfg) : cfg_(cfg) {
  if (cfg_.uid.size() != 4 && cfg_.uid.size() != 7 && cfg_.uid.size() != 10) cfg_.uid = default_uid(cfg_.type);
  memory_ = cfg_.memory;
  if (memory_.size() != card_memory_bytes(cfg_.type)) memory_ = factory_memory(cfg_.type, cfg_.uid, sak(), atqa());
  const auto &u = cfg_.uid;
  const int n = levels();
  for (int l = 0; l < n; ++l) {
    std::uint8_t *cl = cl_[l];
    if (l < n - 1) {
      cl[0] = CASCADE_TAG;
      std::memcpy(cl + 1, &u[3 * l], 3);
    } else {
      std::memcpy(cl, &u[3 * l], 4);
    }
    cl[4] = std::uint8_t(cl[0] ^ cl[1] ^ cl[2] ^ cl[3]);
  }
  for (std::uint8_t b : u) prng_ = prng_ << 8 ^ prng_ >> 56 ^ b;  // nonces differ per UID
  std::memcpy(counters_, cfg_.counters, sizeof counters_);
  auth_failures_ = cfg_.auth_failures;
  if (cfg_.magic == Magic::Gen1a) load_identity_from_block0();
}

CardConfig Card::snapshot() const {
  CardConfig c = cfg_;
  c.memory = memory_;
  std::memcpy(c.counters, counters_, sizeof c.counters);
  c.auth_failures = auth_failures_;
  return c;
}

// A Gen1a clone answers with what block 0 holds: the UID, the check byte as
// stored (a wrong one spoils the anticollision, as on such cards), SAK and
// ATQA (bytes 5-7, ATQA in the order sent).  Only for 4-byte UIDs.
void Card::load_identity_from_block0() {
  if (cfg_.uid.size() != 4 || memory_.size() < classic::kBlockSize) return;
  cfg_.uid.assign(memory_.begin(), memory_.begin() + 4);
  std::memcpy(cl_[0], memory_.data(), 5);
  cfg_.sak = memory_[5];
  cfg_.atqa = memory_[6] << 8 | memory_[7];
}

std::uint16_t Card::atqa() const {
  return cfg_.atqa >= 0 ? std::uint16_t(cfg_.atqa) : default_atqa(cfg_.type, cfg_.uid.size());
}

std::uint8_t Card::sak() const { return cfg_.sak >= 0 ? std::uint8_t(cfg_.sak) : default_sak(cfg_.type); }

const std::uint8_t *Card::cascade_string(int level) const { return cl_[level - 1]; }

void Card::power_up() {
  if (state_ != State::PowerOff) return;
  state_ = State::Idle;
  halted_ = false;
  level_ = 1;
  phase_ = Phase::None;
  session_ = 0;
  transfer_valid_ = false;
  pwd_auth_ = false;
  counted_ = false;
  // CFGLCK takes effect at power-up.
  cfg_locked_ = is_type2(cfg_.type) && type2::layout(cfg_.type).cfg0 >= 0 &&
                (memory_[std::size_t(type2::layout(cfg_.type).cfg0 + 1) * type2::kPageSize] & type2::kAccessCfgLck);
  if (cfg_.magic == Magic::Gen1a) load_identity_from_block0();
}

void Card::power_down() {
  state_ = State::PowerOff;
  halted_ = false;
  level_ = 1;
  phase_ = Phase::None;
  session_ = 0;
  transfer_valid_ = false;
  pwd_auth_ = false;
}

bool Card::fall_back() {
  state_ = halted_ ? State::Halt : State::Idle;
  level_ = 1;
  phase_ = Phase::None;
  session_ = 0;
  transfer_valid_ = false;
  pwd_auth_ = false;
  return false;
}

bool Card::halt() {
  fall_back();
  state_ = State::Halt;
  halted_ = true;
  return false;  // HLTA is never answered
}

bool Card::receive(const AirFrame &frame, Answer &out) {
  out = Answer{};
  if (state_ == State::PowerOff) return false;
  ++frames_;
  if (cfg_.faults.silent_after >= 0 && frames_ > cfg_.faults.silent_after) return false;
  const bool answered = state_ == State::Active ? active(frame, out) : activation(frame, out);
  if (answered && cfg_.faults.parity_error) out.parity_error = true;
  return answered;
}

bool Card::activation(const AirFrame &frame, Answer &out) {
  const bool short_frame = frame.bits == 7 && frame.session == 0;
  const std::uint8_t code = std::uint8_t(frame.data[0] & 0x7F);
  switch (state_) {
    case State::Idle:
    case State::Halt:
      // The Gen1a backdoor: 40h as a short frame is acknowledged (a genuine
      // card ignores it); 43h then opens every block.
      if (cfg_.magic == Magic::Gen1a && short_frame && code == kGen1aUnlock1) {
        state_ = State::Active;
        phase_ = Phase::BackdoorHalfOpen;
        return ack(out);
      }
      // IDLE wakes on REQA and WUPA, HALT only on WUPA; anything else is
      // ignored and the card stays where it is.
      if (cfg_.magic == Magic::Gen1a) load_identity_from_block0();  // block 0 may have been rewritten
      if (!short_frame || !(code == WUPA || (code == REQA && state_ == State::Idle))) return false;
      state_ = State::Ready;
      level_ = 1;
      out.data[0] = std::uint8_t(atqa() >> 8);
      out.data[1] = std::uint8_t(atqa());
      out.bits = 16;
      return true;
    case State::Ready:
      if (frame.session != 0 || frame.bits < 16 || frame.data[0] != SEL_CL[level_ - 1]) return fall_back();
      if (frame.data[1] == NVB_SELECT) return select(frame, out);
      return anticollision(frame, out);
    default: return false;
  }
}

bool Card::anticollision(const AirFrame &frame, Answer &out) {
  const std::uint8_t nvb = frame.data[1];
  const std::size_t bytes = nvb >> 4, extra = nvb & 0x0F;
  if (bytes < 2 || bytes > 6 || extra > 7) return fall_back();
  const std::size_t known = (bytes - 2) * 8 + extra;
  if (known >= kClBits || frame.bits != 16 + known) return fall_back();
  std::uint8_t cl[5];
  std::memcpy(cl, cascade_string(level_), 5);
  if (cfg_.faults.wrong_bcc) cl[4] = std::uint8_t(cl[4] ^ 0xFF);
  for (std::size_t i = 0; i < known; ++i) {
    // A card whose UID does not start with the bits sent keeps quiet and stays READY.
    if (bit_at(frame.data + 2, i) != bit_at(cl, i)) return false;
  }
  // The rest of UID CLn and BCC, from the split bit on; bit 0 of data[0] is the first bit sent.
  out.bits = kClBits - known;
  for (std::size_t i = 0; i < out.bits; ++i) set_bit(out.data, i, bit_at(cl, known + i));
  return true;
}

bool Card::select(const AirFrame &frame, Answer &out) {
  if (frame.bits != 72) return fall_back();
  const std::uint16_t crc = crc_a(frame.data, 7);
  if (frame.data[7] != std::uint8_t(crc) || frame.data[8] != std::uint8_t(crc >> 8)) return fall_back();
  // A SELECT of another card's UID leaves this one READY and silent.
  if (std::memcmp(frame.data + 2, cascade_string(level_), 5) != 0) return false;
  std::uint8_t s;
  if (level_ < levels()) {
    s = classic::kCascadeBit;
    ++level_;
  } else {
    s = sak();
    state_ = State::Active;
    phase_ = Phase::None;
  }
  put_bytes(&s, 1, true, out);
  return true;
}

void Card::put_bytes(const std::uint8_t *data, std::size_t n, bool with_crc, Answer &out) {
  std::memcpy(out.data, data, n);
  if (with_crc) {
    std::uint16_t crc = crc_a(data, n);
    if (cfg_.faults.crc_error) crc = std::uint16_t(crc ^ 0xA55A);
    out.data[n] = std::uint8_t(crc);
    out.data[n + 1] = std::uint8_t(crc >> 8);
    n += 2;
  }
  out.bits = n * 8;
  out.session = session_;
}

}  // namespace sim::cards
