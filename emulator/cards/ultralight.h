// MIFARE Ultralight memory: 16 pages of 4 bytes.  Pages 0-1 hold the UID
// with the check byte of cascade level 1, page 2 the check byte of level 2,
// an internal byte and the two lock bytes, page 3 the one-time-programmable
// bytes, pages 4-15 the user data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::ultralight {

constexpr std::size_t kPageSize = 4;
constexpr std::size_t kPages = 16;
constexpr std::size_t kBytes = kPages * kPageSize;
constexpr std::size_t kReadPages = 4;   // READ returns 16 bytes
constexpr std::size_t kUidBytes = 7;
constexpr std::uint16_t kAtqa = 0x4400;  // 44h then 00h on the air
constexpr std::uint8_t kSak = 0x00;

// A new card for a 7-byte UID: UID and check bytes in pages 0-2, the rest 00h.
std::vector<std::uint8_t> factory_memory(const std::vector<std::uint8_t> &uid);

}  // namespace sim::ultralight
