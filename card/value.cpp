// MIFARE Classic value blocks.
#include "value.h"

namespace cardops {

namespace {
// Each byte is widened before its shift; as a promoted int, a byte of 80h or more shifted by 24
// would reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t, 16> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
}  // namespace

Block encode_value(const ValueBlock &v) {
  Block b{};
  // Shifting the unsigned form gives the two's complement bytes: -2 becomes FE FF FF FF, its
  // inverse 01 00 00 00.
  const auto u = static_cast<std::uint32_t>(v.value);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(u >> (8 * i));
    b[i] = byte;
    b[4 + i] = static_cast<std::uint8_t>(~byte);
    b[8 + i] = byte;
  }
  b[12] = b[14] = v.address;
  b[13] = b[15] = static_cast<std::uint8_t>(~v.address);
  return b;
}

std::variant<ValueBlock, std::string> decode_value(std::span<const std::uint8_t, 16> b) {
  const std::uint32_t v = le32(b, 0);
  if (le32(b, 4) != ~v) return std::string("bytes 4-7 are not the inverse of bytes 0-3");
  if (le32(b, 8) != v) return std::string("bytes 8-11 differ from bytes 0-3");
  // The cast is needed because ~ works on int: ~05h is FFFFFFFAh, which no byte equals, while the
  // cast leaves FAh.
  if (b[13] != static_cast<std::uint8_t>(~b[12])) return std::string("byte 13 is not the inverse of byte 12 (address)");
  if (b[14] != b[12] || b[15] != b[13]) return std::string("bytes 14-15 differ from bytes 12-13 (address)");
  return ValueBlock{static_cast<std::int32_t>(v), b[12]};
}

}  // namespace cardops
