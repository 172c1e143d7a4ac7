// NFC Forum Type 2 tags in ACTIVE state: MIFARE Ultralight, Ultralight EV1
// and NTAG213/215/216.
//
// Every tag: READ (four pages, rolling over to page 00h at the end of the
// memory), WRITE, COMPATIBILITY_WRITE, HLTA; the static lock bytes (page 2,
// OR-written, their block-locking bits freezing lock bits) and the OTP / CC
// page 3 (OR-written) enforced.  Ultralight EV1 and NTAG also: GET_VERSION,
// FAST_READ, READ_CNT, PWD_AUTH with AUTH0, PROT and AUTHLIM, READ_SIG, the
// dynamic lock bytes, CFGLCK; NTAG the NFC counter; Ultralight EV1 INCR_CNT.
// ACK and NAK are 4-bit answers without CRC_A.  After a NAK, a CRC error or
// any unexpected frame the tag falls back to IDLE (HALT if it had been
// halted) and leaves the AUTHENTICATED state.
//
// Choices where the sources are silent (docs/emulator-chip-and-cards.md
// lists them):
// - NAK 0h for every refused command (locked or protected page, address out
//   of range, bad argument); NAK 1h for a CRC error; NAK 4h for PWD_AUTH once
//   AUTHLIM's count of failed attempts is reached (the NTAG21x data sheet's
//   "authentication counter overflow").
// - A wrong password gets no answer (what tags are seen to do) and counts as
//   a failed attempt while AUTHLIM is not 0.  The limit is 2^AUTHLIM failed
//   attempts on NTAG, AUTHLIM itself on Ultralight EV1.
// - With PROT = 1 and no PWD_AUTH, READ of a protected page gets NAK 0h; a
//   READ that starts below AUTH0 rolls over to page 00h where it would reach
//   AUTH0.  FAST_READ of a range that reaches a protected page gets NAK 0h.
// - The dynamic lock bits lock 2 pages each from page 10h on (NTAG213,
//   MF0UL21), 16 pages each (NTAG215/216); bit k of the third dynamic lock
//   byte freezes lock bits 2k and 2k+1.  The fourth byte (RFUI) is kept.
// - COMPATIBILITY_WRITE checks the address in its first part and the page's
//   write rights in the second.
// - The NFC counter (NTAG, NFC_CNT_EN) counts the first READ or FAST_READ
//   after each power-up; INCR_CNT beyond FFFFFFh gets NAK 0h.
// - READ_SIG's argument must be 00h; the signature is the card setting's, or
//   32 bytes 00h.  FAST_READ answers longer than the air link's 64 bytes are
//   cut to their first 64 bytes, without CRC_A: a reader has to ask for at
//   most 15 pages at a time, as the chip's FIFO needs anyway.
// Not modelled: the ASCII mirror of UID and counter, READ in READY state,
// CHECK_TEARING_EVENT and VCSL, SECTOR_SELECT.
#include "type2.h"

#include <algorithm>
#include <cstring>

#include "card.h"

namespace sim::type2 {

namespace {

constexpr std::uint8_t kCascadeTag = 0x88;
// Page 2 byte 1 is the manufacturer's; 48h is what delivered tags commonly show.
constexpr std::uint8_t kInternal = 0x48;

const Layout kUltralight = {16, 16, -1, 0, -1, false, {}, {0, 0, 0, 0}};
const Layout kUltralightEv1 = {20,          16, -1, 0, 0x10, false, {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0B, 0x03},
                               {0, 0, 0, 0}};
const Layout kUltralightEv1_128 = {
    41, 0x24, 0x24, 2, 0x25, false, {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03}, {0, 0, 0, 0}};
const Layout kNtag213 = {
    45, 0x28, 0x28, 2, 0x29, true, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03}, {0xE1, 0x10, 0x12, 0x00}};
const Layout kNtag215 = {
    135, 0x82, 0x82, 16, 0x83, true, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x11, 0x03}, {0xE1, 0x10, 0x3E, 0x00}};
const Layout kNtag216 = {
    231, 0xE2, 0xE2, 16, 0xE3, true, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x13, 0x03}, {0xE1, 0x10, 0x6D, 0x00}};

}  // namespace

const Layout &layout(CardType type) {
  switch (type) {
    case CardType::UltralightEv1: return kUltralightEv1;
    case CardType::UltralightEv1_128: return kUltralightEv1_128;
    case CardType::Ntag213: return kNtag213;
    case CardType::Ntag215: return kNtag215;
    case CardType::Ntag216: return kNtag216;
    default: return kUltralight;
  }
}

std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid) {
  const Layout &l = layout(type);
  std::vector<std::uint8_t> mem(l.pages * kPageSize, 0);
  if (uid.size() != kUidBytes) return mem;
  std::memcpy(&mem[0], &uid[0], 3);
  mem[3] = std::uint8_t(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2]);  // BCC of cascade level 1
  std::memcpy(&mem[4], &uid[3], 4);
  mem[8] = std::uint8_t(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);  // BCC of cascade level 2
  mem[9] = kInternal;
  std::memcpy(&mem[12], l.page3, 4);
  auto put = [&](std::size_t page, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), mem.begin() + long(page * kPageSize));
  };
  // The delivered NDEF state: NTAG213 holds a Lock Control TLV, an empty
  // NDEF TLV and a Terminator; NTAG215/216 the empty NDEF TLV only.
  if (type == CardType::Ntag213) {
    put(4, {0x01, 0x03, 0xA0, 0x0C});
    put(5, {0x34, 0x03, 0x00, 0xFE});
  } else if (type == CardType::Ntag215 || type == CardType::Ntag216) {
    put(4, {0x03, 0x00, 0xFE, 0x00});
  }
  if (l.cfg0 >= 0) {
    const std::size_t c = std::size_t(l.cfg0);
    // CFG0: NTAG MIRROR 04h (STRG_MOD_EN), UL EV1 MOD 00h; AUTH0 FFh: no protection.
    put(c, {std::uint8_t(l.ntag ? 0x04 : 0x00), 0x00, 0x00, 0xFF});
    put(c + 1, {0x00, std::uint8_t(l.ntag ? 0x00 : 0x05), 0x00, 0x00});  // ACCESS 00h; UL EV1 VCTID 05h
    put(c + 2, {0xFF, 0xFF, 0xFF, 0xFF});                                // PWD
    put(c + 3, {0x00, 0x00, 0x00, 0x00});                                // PACK, RFUI
  }
  return mem;
}

}  // namespace sim::type2

namespace sim::cards {

namespace {

constexpr std::uint8_t PICC_READ = 0x30;
constexpr std::uint8_t PICC_HALT = 0x50;
constexpr std::uint8_t PICC_GET_VERSION = 0x60;
constexpr std::uint8_t PICC_FAST_READ = 0x3A;
constexpr std::uint8_t PICC_WRITE = 0xA2;
constexpr std::uint8_t PICC_COMP_WRITE = 0xA0;
constexpr std::uint8_t PICC_READ_CNT = 0x39;
constexpr std::uint8_t PICC_INCR_CNT = 0xA5;
constexpr std::uint8_t PICC_PWD_AUTH = 0x1B;
constexpr std::uint8_t PICC_READ_SIG = 0x3C;

constexpr std::uint8_t kNakInvalidArgument = 0x0;
constexpr std::uint8_t kNakCrcError = 0x1;
constexpr std::uint8_t kNakAuthLimit = 0x4;
constexpr std::size_t kNfcCounter = 2;  // NTAG: READ_CNT 02h
constexpr std::size_t kCompatWriteBytes = 16;

using type2::kPageSize;

}  // namespace

std::uint8_t Card::type2_access() const {
  const int c = type2::layout(cfg_.type).cfg0;
  return c < 0 ? 0 : memory_[std::size_t(c + 1) * kPageSize];
}

std::size_t Card::type2_auth0() const {
  const type2::Layout &l = type2::layout(cfg_.type);
  return l.cfg0 < 0 ? l.pages : memory_[std::size_t(l.cfg0) * kPageSize + 3];
}

bool Card::type2_read_protected(std::size_t page) const {
  return !pwd_auth_ && (type2_access() & type2::kAccessProt) && page >= type2_auth0();
}

bool Card::type2_writable(std::size_t page) const {
  const type2::Layout &l = type2::layout(cfg_.type);
  if (page < 2 || page >= l.pages) return false;  // UID pages are programmed at production
  if (!pwd_auth_ && page >= type2_auth0()) return false;
  const std::uint8_t lock0 = memory_[10], lock1 = memory_[11];
  if (page == 3) return !(lock0 & 0x08);  // L-CC / L-OTP
  if (page >= 4 && page < 8) return !(lock0 & (0x10 << (page - 4)));
  if (page >= 8 && page < 16) return !(lock1 & (1 << (page - 8)));
  if (l.dynamic_lock >= 0 && page >= type2::kFirstDynamicLockedPage && page < l.user_end) {
    const std::size_t bit = (page - type2::kFirstDynamicLockedPage) / l.pages_per_lock_bit;
    return !((memory_[std::size_t(l.dynamic_lock) * kPageSize + bit / 8] >> (bit % 8)) & 1);
  }
  if (l.cfg0 >= 0 && (page == std::size_t(l.cfg0) || page == std::size_t(l.cfg0) + 1)) return !cfg_locked_;
  return true;
}

bool Card::type2_nak(std::uint8_t code, Answer &out) {
  out = Answer{};
  out.data[0] = code;
  out.bits = 4;
  fall_back();
  return true;
}

void Card::count_nfc_read() {
  if (counted_) return;
  counted_ = true;
  if (type2::layout(cfg_.type).ntag && (type2_access() & type2::kAccessNfcCntEn) &&
      counters_[kNfcCounter] < kCounterMax)
    ++counters_[kNfcCounter];
}

bool Card::type2_read(std::uint8_t first, Answer &out) {
  const type2::Layout &l = type2::layout(cfg_.type);
  if (first >= l.pages || type2_read_protected(first)) return type2_nak(kNakInvalidArgument, out);
  count_nfc_read();
  std::uint8_t buf[type2::kReadPages * kPageSize];
  std::size_t page = first;
  for (std::size_t i = 0; i < type2::kReadPages; ++i) {
    const bool secret = l.cfg0 >= 0 && page >= std::size_t(l.cfg0) + 2 && page <= std::size_t(l.cfg0) + 3;
    if (secret) std::memset(buf + i * kPageSize, 0, kPageSize);  // PWD and PACK read as 00h
    else std::memcpy(buf + i * kPageSize, &memory_[page * kPageSize], kPageSize);
    if (++page >= l.pages || type2_read_protected(page)) page = 0;
  }
  put_bytes(buf, sizeof buf, true, out);
  return true;
}

bool Card::type2_fast_read(std::uint8_t start, std::uint8_t end, Answer &out) {
  const type2::Layout &l = type2::layout(cfg_.type);
  if (start > end || end >= l.pages || type2_read_protected(end)) return type2_nak(kNakInvalidArgument, out);
  count_nfc_read();
  std::uint8_t buf[256 * kPageSize];  // up to every page of the largest tag
  std::size_t n = 0;
  for (std::size_t page = start; page <= end; ++page, n += kPageSize) {
    const bool secret = l.cfg0 >= 0 && page >= std::size_t(l.cfg0) + 2 && page <= std::size_t(l.cfg0) + 3;
    if (secret) std::memset(buf + n, 0, kPageSize);
    else std::memcpy(buf + n, &memory_[page * kPageSize], kPageSize);
  }
  if (n + 2 <= kAirMaxBytes) {
    put_bytes(buf, n, true, out);
  } else {
    put_bytes(buf, kAirMaxBytes, false, out);
  }
  return true;
}

bool Card::type2_write(std::size_t page, const std::uint8_t *data, Answer &out) {
  const type2::Layout &l = type2::layout(cfg_.type);
  if (!type2_writable(page)) return type2_nak(kNakInvalidArgument, out);
  std::uint8_t *dst = &memory_[page * kPageSize];
  if (page == 2) {
    // Bytes 0-1 (BCC1, internal) stay; the lock bytes are OR-ed, except the
    // lock bits that a block-locking bit freezes.
    std::uint8_t frozen0 = 0, frozen1 = 0;
    if (dst[2] & 0x01) frozen0 |= 0x08;  // BL-CC freezes L-CC
    if (dst[2] & 0x02) {                 // BL 9-4 freezes L4-L9
      frozen0 |= 0xF0;
      frozen1 |= 0x03;
    }
    if (dst[2] & 0x04) frozen1 |= 0xFC;  // BL 15-10 freezes L10-L15
    dst[2] = std::uint8_t(dst[2] | (data[2] & ~frozen0));
    dst[3] = std::uint8_t(dst[3] | (data[3] & ~frozen1));
  } else if (page == 3) {
    for (std::size_t i = 0; i < kPageSize; ++i) dst[i] = std::uint8_t(dst[i] | data[i]);  // one-time programmable
  } else if (l.dynamic_lock >= 0 && page == std::size_t(l.dynamic_lock)) {
    std::uint16_t frozen = 0;
    for (int k = 0; k < 8; ++k)
      if ((dst[2] >> k) & 1) frozen = std::uint16_t(frozen | (3u << (2 * k)));
    dst[0] = std::uint8_t(dst[0] | (data[0] & ~frozen));
    dst[1] = std::uint8_t(dst[1] | (data[1] & ~(frozen >> 8)));
    dst[2] = std::uint8_t(dst[2] | data[2]);
  } else {
    std::memcpy(dst, data, kPageSize);
  }
  return ack(out);
}

bool Card::type2_pwd_auth(const std::uint8_t *pwd, Answer &out) {
  const type2::Layout &l = type2::layout(cfg_.type);
  const std::uint8_t authlim = type2_access() & type2::kAccessAuthLimMask;
  const std::uint32_t limit = authlim == 0 ? 0 : l.ntag ? 1u << authlim : authlim;
  if (limit && auth_failures_ >= limit) return type2_nak(kNakAuthLimit, out);
  const std::size_t pwd_at = std::size_t(l.cfg0 + 2) * kPageSize;
  if (std::memcmp(pwd, &memory_[pwd_at], 4) != 0) {
    if (limit) ++auth_failures_;
    return fall_back();  // a wrong password is not answered
  }
  auth_failures_ = 0;
  pwd_auth_ = true;
  put_bytes(&memory_[pwd_at + kPageSize], 2, true, out);  // PACK
  return true;
}

bool Card::type2_active(const AirFrame &frame, Answer &out) {
  if (frame.session != 0 || frame.bits % 8 || frame.bits < 24) return fall_back();
  const type2::Layout &l = type2::layout(cfg_.type);
  const std::uint8_t *d = frame.data;
  const std::size_t n = frame.bits / 8 - 2;  // bytes before CRC_A
  const std::uint16_t crc = crc_a(d, n);
  const bool crc_good = d[n] == std::uint8_t(crc) && d[n + 1] == std::uint8_t(crc >> 8);
  if (phase_ == Phase::CompatWriteData) {
    phase_ = Phase::None;
    if (n != kCompatWriteBytes) return fall_back();
    if (!crc_good) return type2_nak(kNakCrcError, out);
    return type2_write(pending_block_, d, out);  // bytes 0-3 are written, 4-15 ignored
  }
  const bool ev1 = l.cfg0 >= 0;  // the commands of Ultralight EV1 and NTAG
  std::size_t want;              // the command's length before CRC_A
  switch (d[0]) {
    case PICC_HALT:
    case PICC_READ:
    case PICC_COMP_WRITE: want = 2; break;
    case PICC_GET_VERSION: want = ev1 ? 1 : 0; break;
    case PICC_FAST_READ: want = ev1 ? 3 : 0; break;
    case PICC_WRITE: want = 6; break;
    case PICC_READ_CNT:
    case PICC_READ_SIG: want = ev1 ? 2 : 0; break;
    case PICC_PWD_AUTH: want = ev1 ? 5 : 0; break;
    case PICC_INCR_CNT: want = ev1 && !l.ntag ? 6 : 0; break;
    default: want = 0;
  }
  if (want == 0 || n != want) return fall_back();  // not a command of this tag
  if (d[0] == PICC_HALT) return crc_good && d[1] == 0x00 ? halt() : fall_back();
  if (!crc_good) return type2_nak(kNakCrcError, out);
  switch (d[0]) {
    case PICC_READ: return type2_read(d[1], out);
    case PICC_GET_VERSION: put_bytes(l.version, sizeof l.version, true, out); return true;
    case PICC_FAST_READ: return type2_fast_read(d[1], d[2], out);
    case PICC_WRITE: return type2_write(d[1], d + 2, out);
    case PICC_COMP_WRITE:
      if (d[1] >= l.pages) return type2_nak(kNakInvalidArgument, out);
      pending_block_ = d[1];
      phase_ = Phase::CompatWriteData;
      return ack(out);
    case PICC_READ_CNT: {
      if (l.ntag ? d[1] != kNfcCounter || ((type2_access() & type2::kAccessNfcCntPwdProt) && !pwd_auth_) : d[1] > 2)
        return type2_nak(kNakInvalidArgument, out);
      const std::uint32_t v = counters_[d[1]];
      const std::uint8_t b[3] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
      put_bytes(b, 3, true, out);
      return true;
    }
    case PICC_INCR_CNT: {
      const std::uint32_t inc = std::uint32_t(d[2]) | std::uint32_t(d[3]) << 8 | std::uint32_t(d[4]) << 16;
      if (d[1] > 2 || counters_[d[1]] + inc > kCounterMax) return type2_nak(kNakInvalidArgument, out);
      counters_[d[1]] += inc;
      return ack(out);
    }
    case PICC_PWD_AUTH: return type2_pwd_auth(d + 1, out);
    case PICC_READ_SIG: {
      if (d[1] != 0x00) return type2_nak(kNakInvalidArgument, out);
      std::uint8_t sig[kSignatureBytes] = {};
      if (cfg_.signature.size() == kSignatureBytes) std::memcpy(sig, cfg_.signature.data(), kSignatureBytes);
      put_bytes(sig, sizeof sig, true, out);
      return true;
    }
    default: return fall_back();
  }
}

}  // namespace sim::cards
