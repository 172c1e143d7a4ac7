// A reader for the card tests: builds frames as a PCD puts them on the air
// and sends them to a CardField, with no chip model in between.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cards.h"

namespace sim::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline AirFrame frame(const Bytes &bytes, std::size_t bits = 0, std::uint64_t session = 0) {
  AirFrame f;
  for (std::size_t i = 0; i < bytes.size(); ++i) f.data[i] = bytes[i];
  f.bits = bits ? bits : bytes.size() * 8;
  f.session = session;
  return f;
}

inline Bytes with_crc(Bytes b) {
  const std::uint16_t c = crc_a(b.data(), b.size());
  b.push_back(std::uint8_t(c));
  b.push_back(std::uint8_t(c >> 8));
  return b;
}

inline Bytes reply_bytes(const AirReply &r) { return Bytes(r.data, r.data + (r.bits + 7) / 8); }

// The five bytes of a cascade level: CT or UID bytes, then BCC.
inline Bytes cascade(const Bytes &uid, int level) {
  const int levels = uid.size() == 10 ? 3 : uid.size() == 7 ? 2 : 1;
  Bytes cl;
  if (level < levels) {
    cl = {0x88, uid[3 * (level - 1)], uid[3 * (level - 1) + 1], uid[3 * (level - 1) + 2]};
  } else {
    cl.assign(uid.begin() + 3 * (level - 1), uid.begin() + 3 * (level - 1) + 4);
  }
  cl.push_back(std::uint8_t(cl[0] ^ cl[1] ^ cl[2] ^ cl[3]));
  return cl;
}

inline std::uint8_t sel(int level) { return std::uint8_t(0x93 + 2 * (level - 1)); }

class Reader {
 public:
  explicit Reader(CardField &field) : field_(field) {}

  AirReply send(const AirFrame &f) {
    now_ += 1000;
    return field_.exchange(f, now_);
  }
  AirReply wupa() { return send(frame({0x52}, 7)); }
  AirReply reqa() { return send(frame({0x26}, 7)); }
  AirReply anticoll(int level) { return send(frame({sel(level), 0x20})); }
  AirReply select(int level, const Bytes &cl) {
    Bytes f = {sel(level), 0x70};
    f.insert(f.end(), cl.begin(), cl.end());
    return send(frame(with_crc(f)));
  }
  AirReply hlta() { return send(frame(with_crc({0x50, 0x00}), 0, session_)); }

  // WUPA, then anticollision and SELECT of every cascade level; true if the
  // last SAK came back without the cascade bit.
  bool activate(const Bytes &uid, bool use_wupa = true) {
    session_ = 0;
    const AirReply a = use_wupa ? wupa() : reqa();
    if (!a.answered) return false;
    const int levels = uid.size() == 10 ? 3 : uid.size() == 7 ? 2 : 1;
    for (int l = 1; l <= levels; ++l) {
      const AirReply s = select(l, cascade(uid, l));
      if (!s.answered || s.bits != 24) return false;
      if (l < levels && !(s.data[0] & 0x04)) return false;
      if (l == levels) return !(s.data[0] & 0x04);
    }
    return false;
  }

  // Three-pass authentication as the reader's Crypto1 unit does it: AUTH
  // plain, nT plain, {nR, aR} under the session, aT under the session.
  bool auth(std::uint8_t code, std::uint8_t block, const std::uint8_t key[6], const Bytes &uid4) {
    const AirReply nt = send(frame(with_crc({code, block}), 0, session_));
    session_ = 0;
    if (!nt.answered || nt.bits != 32) return false;
    const std::uint32_t n_t =
        std::uint32_t(nt.data[0]) << 24 | std::uint32_t(nt.data[1]) << 16 | std::uint32_t(nt.data[2]) << 8 | nt.data[3];
    const std::uint32_t n_r = 0x01020304u + std::uint32_t(now_);
    const std::uint64_t s = crypto_session(key, uid4.data(), n_t, n_r);
    Bytes rf = {std::uint8_t(n_r >> 24),
                std::uint8_t(n_r >> 16),
                std::uint8_t(n_r >> 8),
                std::uint8_t(n_r),
                0xAA,
                0xBB,
                0xCC,
                0xDD};
    const AirReply at = send(frame(rf, 64, s));
    if (!at.answered || at.bits != 32 || at.session != s) return false;
    session_ = s;
    return true;
  }
  bool auth(std::uint8_t code, std::uint8_t block, const Bytes &uid4) { return auth(code, block, kTransportKey, uid4); }

  // A command frame (code, block, CRC_A), enciphered once authenticated.
  AirReply command(std::uint8_t code, std::uint8_t block) { return send(frame(with_crc({code, block}), 0, session_)); }
  AirReply data(const Bytes &bytes) { return send(frame(with_crc(bytes), 0, session_)); }
  std::uint64_t session() const { return session_; }
  void drop_session() { session_ = 0; }  // the reader cleared MFCrypto1On

 private:
  CardField &field_;
  double now_ = 0;
  std::uint64_t session_ = 0;
};

inline bool is_ack(const AirReply &r) { return r.answered && r.bits == 4 && (r.data[0] & 0x0F) == 0x0A; }
inline bool is_nak(const AirReply &r, int code) { return r.answered && r.bits == 4 && (r.data[0] & 0x0F) == code; }

// A field with the given cards present and the RF on.
inline void fill(CardField &field, std::initializer_list<const char *> cfgs) {
  for (const char *s : cfgs) {
    CardConfig cfg;
    std::string error;
    EXPECT_TRUE(parse_card_config(s, cfg, error)) << s << ": " << error;
    field.set_present(field.add(cfg), true, 0);
  }
  field.set_rf(true, 0);
}

}  // namespace sim::test
