// Bit mixing and byte order, shared by the chip and card models.
#pragma once

#include <cstdint>

namespace sim {

// One step of splitmix64: advances `state` and returns the next value of its
// sequence.  The emulator's stand-in for every "random but reproducible"
// quantity that is not a generator of the modelled hardware itself.
constexpr std::uint64_t splitmix64(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Four bytes, most significant first (how nonces travel in a MIFARE Classic
// authentication).  Destination first, as in memcpy.
constexpr std::uint32_t load_be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

constexpr void store_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

}  // namespace sim
