/*
 * Checks and converts the text found in NDEF payloads. sequence_length is the single judge of
 * well-formed UTF-8: invalid_utf8_at walks a buffer with it to find the first fault, and escape
 * uses it to decide which bytes may be shown unchanged. utf16_to_utf8 decodes UTF-16 units and
 * surrogate pairs and emits them through append_utf8. The functions share no state, and faults are
 * reported through return values.
 */
#include "ndef_text.h"

#include <cstdio>

namespace ndef::text {

namespace {

// Length of the well-formed UTF-8 sequence at p[0..n), 0 when there is none.
std::size_t sequence_length(const std::uint8_t *p, std::size_t n) {
  // Reads p[0] at once, so n must be at least 1; the callers guarantee it through their loop
  // conditions.
  const std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // C0h and C1h are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Rejects what the lead byte alone lets through: E0 80 80 is overlong, ED A0 80 is the surrogate
  // U+D800, and F4 90 80 80 is U+110000, past the end of Unicode.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

void append_utf8(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::size_t invalid_utf8_at(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(bytes.data() + i, bytes.size() - i);
    if (len == 0) return i;
    i += len;
  }
  return npos;
}

// Without a byte order mark the input is read as big-endian; a mark sets the order and is not
// copied. On failure bad is an offset into bytes, and out may hold the text converted before it.
bool utf16_to_utf8(std::span<const std::uint8_t> bytes, std::string &out, std::size_t &bad) {
  out.clear();
  if (bytes.size() % 2 != 0) {
    bad = bytes.size() - 1;
    return false;
  }
  bool big_endian = true;
  std::size_t i = 0;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    big_endian = false;
    i = 2;
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    i = 2;
  }
  const auto unit = [&](std::size_t at) -> std::uint32_t {
    return big_endian ? (std::uint32_t{bytes[at]} << 8 | bytes[at + 1])
                      : (std::uint32_t{bytes[at + 1]} << 8 | bytes[at]);
  };
  while (i < bytes.size()) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > bytes.size()) {
        bad = i;
        return false;
      }
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) {
        bad = i;
        return false;
      }
      // D83D DE00 gives 10000h + F400h + 200h = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      bad = i;
      return false;
    } else {
      append_utf8(out, u);
      i += 2;
    }
  }
  return true;
}

std::string escape(std::string_view s) {
  std::string out;
  const auto *p = reinterpret_cast<const std::uint8_t *>(s.data());
  std::size_t i = 0;
  char buf[8];
  while (i < s.size()) {
    const std::uint8_t b = p[i];
    const std::size_t len = sequence_length(p + i, s.size() - i);
    if (len == 0) {
      // Only one byte is consumed, so decoding can pick up again at the very next one.
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      ++i;
    } else if (len == 1) {
      if (b == '\\') {
        // Doubling the backslash keeps a literal "\n" in the input distinct from an escaped
        // newline.
        out += "\\\\";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        out += buf;
      } else {
        out += static_cast<char>(b);
      }
      ++i;
    } else if (len == 2 && b == 0xC2 && p[i + 1] < 0xA0) {  // U+0080..U+009F, the C1 controls
      std::snprintf(buf, sizeof buf, "\\u%04x", p[i + 1]);
      out += buf;
      i += 2;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace ndef::text
