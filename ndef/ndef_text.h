// Text helpers of the library (not installed, not public): UTF-8 checking,
// UTF-16 to UTF-8, and escaping of text that came from a tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ndef::text {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Offset of the first byte that is not part of well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t invalid_utf8_at(std::span<const std::uint8_t> bytes);

// UTF-16 (a byte order mark FE FF / FF FE chooses the order, big-endian
// without one) to UTF-8.  False with `bad` = offset of the offending unit
// for an odd length or a lone surrogate.
bool utf16_to_utf8(std::span<const std::uint8_t> bytes, std::string &out, std::size_t &bad);

// Control characters (C0, DEL, C1) and backslash escaped: \n \t \\ \xNN,
// \u00NN for C1.  Invalid UTF-8 bytes come out as \xNN.
std::string escape(std::string_view s);

}  // namespace ndef::text
