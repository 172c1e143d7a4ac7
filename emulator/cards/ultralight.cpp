// MIFARE Ultralight in ACTIVE state: READ of four pages and HLTA, no
// authentication.  READ rolls over at the end of the memory (from page 0Eh:
// 0Eh, 0Fh, 00h, 01h); a page beyond the memory gets NAK.
//
// Not modelled: WRITE (A2h) and COMPATIBILITY WRITE, lock and OTP bits, and
// READ in READY state (which a real card answers as if selected).  NAK 0h
// for an invalid argument, 1h for a CRC error, as Ultralight EV1 documents
// them (the plain Ultralight data sheet only says "not Ah"); after a NAK the
// card falls back to IDLE or HALT.
#include <cstring>

#include "card.h"
#include "ultralight.h"

namespace sim::ultralight {

std::vector<std::uint8_t> factory_memory(const std::vector<std::uint8_t> &uid) {
  constexpr std::uint8_t kCascadeTag = 0x88;
  // Page 2 byte 1 is the manufacturer's; 48h is what delivered cards commonly show.
  constexpr std::uint8_t kInternal = 0x48;
  std::vector<std::uint8_t> mem(kBytes, 0);
  if (uid.size() != kUidBytes) return mem;
  std::memcpy(&mem[0], &uid[0], 3);
  mem[3] = std::uint8_t(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2]);  // BCC of cascade level 1
  std::memcpy(&mem[4], &uid[3], 4);
  mem[8] = std::uint8_t(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]);  // BCC of cascade level 2
  mem[9] = kInternal;
  return mem;
}

}  // namespace sim::ultralight

namespace sim::cards {

namespace {

constexpr std::uint8_t PICC_READ = 0x30;
constexpr std::uint8_t PICC_HALT = 0x50;
constexpr std::size_t kCommandBits = 32;  // code, argument, CRC_A
constexpr std::uint8_t kNakInvalidArgument = 0x0;
constexpr std::uint8_t kNakCrcError = 0x1;

}  // namespace

bool Card::ultralight_active(const AirFrame &frame, Answer &out) {
  if (frame.session != 0 || frame.bits != kCommandBits) return fall_back();
  const std::uint8_t code = frame.data[0], arg = frame.data[1];
  const std::uint16_t crc = crc_a(frame.data, 2);
  const bool crc_ok = frame.data[2] == std::uint8_t(crc) && frame.data[3] == std::uint8_t(crc >> 8);
  if (code == PICC_HALT && arg == 0x00) return crc_ok ? halt() : fall_back();
  if (code != PICC_READ) return fall_back();
  if (!crc_ok || arg >= ultralight::kPages) {
    out = Answer{};
    out.data[0] = crc_ok ? kNakInvalidArgument : kNakCrcError;
    out.bits = 4;
    fall_back();
    return true;
  }
  std::uint8_t buf[ultralight::kReadPages * ultralight::kPageSize]{};  // every byte is copied below
  for (std::size_t i = 0; i < ultralight::kReadPages; ++i) {
    const std::size_t page = (arg + i) % ultralight::kPages;
    std::memcpy(buf + i * ultralight::kPageSize, &memory_[page * ultralight::kPageSize], ultralight::kPageSize);
  }
  put_bytes(buf, sizeof buf, true, out);
  return true;
}

}  // namespace sim::cards
