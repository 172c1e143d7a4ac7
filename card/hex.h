// Hexadecimal text of bytes, both ways, for the card operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cardops {

// Lower-case digits, no separator ("04ab87").
std::string hex(std::span<const std::uint8_t> bytes);
// Two digits per byte, upper or lower case; spaces, ':' and '-' between
// bytes are allowed.  nullopt for anything else (odd digit count included).
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// The bytes as characters, '.' for what does not print.
std::string printable(std::span<const std::uint8_t> bytes);

}  // namespace cardops
