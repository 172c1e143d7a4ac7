// MIFARE Classic value blocks: value, ~value, value (signed 32-bit, low byte
// first), then the address byte as adr ~adr adr ~adr.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace cardops {

using Block = std::array<std::uint8_t, 16>;

struct ValueBlock {
  std::int32_t value = 0;
  std::uint8_t address = 0;
};

Block encode_value(const ValueBlock &v);
// The value, or the first check that fails (a sentence naming the bytes).
std::variant<ValueBlock, std::string> decode_value(std::span<const std::uint8_t, 16> block);

}  // namespace cardops
