// NFC Forum Type 2 tags: MIFARE Ultralight, Ultralight EV1 (MF0UL11,
// MF0UL21) and NTAG213/215/216.  Memory of 4-byte pages: pages 0-1 hold the
// UID with the check byte of cascade level 1, page 2 the check byte of level
// 2, an internal byte and the two static lock bytes, page 3 the capability
// container (NTAG) or one-time-programmable bytes (Ultralight), then the
// user memory, the dynamic lock bytes and the configuration pages CFG0,
// CFG1, PWD and PACK (not on the original Ultralight).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cards.h"

namespace sim::type2 {

constexpr std::size_t kPageSize = 4;
constexpr std::size_t kReadPages = 4;  // READ returns 16 bytes
constexpr std::size_t kUidBytes = 7;
constexpr std::uint16_t kAtqa = 0x4400;  // 44h then 00h on the air
constexpr std::uint8_t kSak = 0x00;
constexpr std::size_t kFirstUserPage = 4;
constexpr std::size_t kFirstDynamicLockedPage = 16;  // pages 4-15 are locked by the static lock bytes

// CFG1's ACCESS byte (NTAG21x and Ultralight EV1).
constexpr std::uint8_t kAccessProt = 0x80;           // 1: read and write protected, 0: write only
constexpr std::uint8_t kAccessCfgLck = 0x40;         // CFG0/CFG1 locked (from the next power-up)
constexpr std::uint8_t kAccessNfcCntEn = 0x10;       // NTAG: NFC counter counts the first READ a power-up
constexpr std::uint8_t kAccessNfcCntPwdProt = 0x08;  // NTAG: READ_CNT needs PWD_AUTH
constexpr std::uint8_t kAccessAuthLimMask = 0x07;

struct Layout {
  std::size_t pages;               // all pages, 00h to the last
  std::size_t user_end;            // first page after the user memory
  int dynamic_lock;                // page of the dynamic lock bytes; -1: none
  std::size_t pages_per_lock_bit;  // pages one dynamic lock bit locks
  int cfg0;                        // CFG0; CFG1, PWD, PACK follow; -1: none (original Ultralight)
  bool ntag;                       // NTAG21x: NFC counter in READ_CNT 02h, AUTHLIM as 2^n
  std::uint8_t version[8];         // GET_VERSION; all 00h: the tag does not know the command
  std::uint8_t page3[4];           // capability container / OTP of a new tag
};
const Layout &layout(CardType type);  // type must be is_type2()

inline std::size_t memory_bytes(CardType type) { return layout(type).pages * kPageSize; }
// A new tag for a 7-byte UID: UID and check bytes in pages 0-2, page 3, the
// factory user memory and configuration pages.
std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid);

}  // namespace sim::type2
