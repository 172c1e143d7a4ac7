/*
 * Names a frame by its exact bit count, its first bytes and, where those are ambiguous, by what
 * came before it. pcd() labels the reader's frame and leaves its kind in last_; picc() reads last_
 * to label the answer and does not change it. The calls must therefore follow the dialogue, pcd()
 * before the picc() of the same exchange. Frames that fit no pattern are still printed as raw hex
 * with their bit count.
 */
#include "frame_trace.h"

#include <cstdio>

namespace sim::cards {

namespace {

// The buffer holds a space, two digits and the terminator; n of 0 gives an empty string.
std::string hex(const std::uint8_t *p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Bytes of a frame of `bits` bits, the partial last byte included.
std::string hex_bits(const std::uint8_t *p, std::size_t bits) { return hex(p, (bits + 7) / 8); }

// n_with_crc counts the two CRC bytes, sent low byte first. Shorter input is refused before the
// subtraction can wrap.
bool crc_matches(const std::uint8_t *p, std::size_t n_with_crc) {
  if (n_with_crc < 2) return false;
  const std::uint16_t c = crc_a(p, n_with_crc - 2);
  return p[n_with_crc - 2] == std::uint8_t(c) && p[n_with_crc - 1] == std::uint8_t(c >> 8);
}

// Needs n_with_crc of at least 2, since the CRC bytes are read before crc_matches() checks the
// length; callers test the frame's bit count first.
std::string crc_text(const std::uint8_t *p, std::size_t n_with_crc) {
  std::string s = " CRC " + hex(p + n_with_crc - 2, 2);
  if (!crc_matches(p, n_with_crc)) s += " (wrong)";
  return s;
}

// 0 means the byte is no cascade select code, and pcd() uses it as false.
int cascade_level(std::uint8_t sel) { return sel == 0x93 ? 1 : sel == 0x95 ? 2 : sel == 0x97 ? 3 : 0; }

const char *command_name(std::uint8_t code) {
  switch (code) {
    case 0x30: return "READ";
    case 0xA0: return "WRITE";
    case 0xC0: return "DECREMENT";
    case 0xC1: return "INCREMENT";
    case 0xC2: return "RESTORE";
    case 0xB0: return "TRANSFER";
    default: return nullptr;
  }
}

}  // namespace

std::string FrameDecoder::pcd(const AirFrame &f) {
  const Last before = last_;
  // Reset first, so a branch that sets nothing ends the context: the data part of a WRITE cannot
  // make the next 144-bit frame look like data too.
  last_ = Last::Other;
  std::string s = "PCD -> ";
  char b[96];
  // Two whole bytes are required because the branches below also read data[1].
  const int level = f.bits >= 16 ? cascade_level(f.data[0]) : 0;
  if (f.bits == 7 && (f.data[0] & 0x7F) == 0x26) {
    s += "REQA";
    last_ = Last::Request;
  } else if (f.bits == 7 && (f.data[0] & 0x7F) == 0x52) {
    s += "WUPA";
    last_ = Last::Request;
  } else if (level && f.data[1] == 0x70 && f.bits == 72) {
    std::snprintf(b, sizeof b, "SELECT CL%d %s BCC %02X", level, hex(f.data + 2, 4).c_str(), f.data[6]);
    s += b + crc_text(f.data, 9);
    last_ = Last::Select;
  } else if (level && f.data[1] == 0x20 && f.bits == 16) {
    std::snprintf(b, sizeof b, "ANTICOLL CL%d", level);
    s += b;
    last_ = Last::Anticoll;
  } else if (level && f.data[1] < 0x70) {
    // level is nonzero only from 16 bits up, so the subtraction cannot wrap. With NVB 34 and 28
    // bits, 12 UID bits are known and print as two bytes.
    std::snprintf(b, sizeof b, "ANTICOLL CL%d NVB %02X UID bits %s (%zu bits)", level, f.data[1],
                  hex_bits(f.data + 2, f.bits - 16).c_str(), f.bits - 16);
    s += b;
    last_ = Last::Anticoll;
  } else if (before == Last::Auth && f.bits == 64) {
    // Tested before the command codes below: an nR starting with A2 would otherwise be shown as a
    // page write, which also has 64 bits.
    s += "AUTH nR " + hex(f.data, 4) + " aR " + hex(f.data + 4, 4);
    last_ = Last::ReaderAnswer;
  } else if (before == Last::Write && f.bits == 144) {
    s += "WRITE DATA " + hex(f.data, 16) + crc_text(f.data, 18);
  } else if (before == Last::Value && f.bits == 48) {
    s += "OPERAND " + hex(f.data, 4) + crc_text(f.data, 6);
  } else if (f.bits == 32 && f.data[0] == 0x50 && f.data[1] == 0x00) {
    s += "HLTA" + crc_text(f.data, 4);
  } else if (f.bits == 32 && (f.data[0] == 0x60 || f.data[0] == 0x61)) {
    std::snprintf(b, sizeof b, "AUTH-%c block %u", f.data[0] == 0x60 ? 'A' : 'B', f.data[1]);
    s += b;
    // The CRC is shown here only when it is wrong.
    if (!crc_matches(f.data, 4)) s += crc_text(f.data, 4);
    last_ = Last::Auth;
  } else if (f.bits == 24 && f.data[0] == 0x60) {
    // Code 60 is shared with AUTH-A; only the length, 24 bits against 32, tells them apart.
    s += "GET_VERSION" + crc_text(f.data, 3);
  } else if (f.bits == 40 && f.data[0] == 0x3A) {
    std::snprintf(b, sizeof b, "FAST_READ pages %u-%u", f.data[1], f.data[2]);
    s += b + crc_text(f.data, 5);
  } else if (f.bits == 64 && f.data[0] == 0xA2) {
    std::snprintf(b, sizeof b, "WRITE page %u ", f.data[1]);
    s += b + hex(f.data + 2, 4) + crc_text(f.data, 8);
  } else if (f.bits == 56 && f.data[0] == 0x1B) {
    s += "PWD_AUTH " + hex(f.data + 1, 4) + crc_text(f.data, 7);
  } else if (f.bits == 56 && f.data[0] == 0xA5) {
    std::snprintf(b, sizeof b, "INCR_CNT %u by ", f.data[1]);
    s += b + hex(f.data + 2, 4) + crc_text(f.data, 7);
  } else if (f.bits == 32 && (f.data[0] == 0x39 || f.data[0] == 0x3C)) {
    std::snprintf(b, sizeof b, "%s %02X", f.data[0] == 0x39 ? "READ_CNT" : "READ_SIG", f.data[1]);
    s += b + crc_text(f.data, 4);
  } else if (f.bits == 7 && (f.data[0] & 0x7F) == 0x40) {
    s += "MAGIC 40 (7 bits)";
  } else if (f.bits == 8 && (f.data[0] == 0x43 || f.data[0] == 0x41)) {
    s += f.data[0] == 0x43 ? "MAGIC 43" : "MAGIC 41 (wipe)";
  } else if (f.bits == 32 && command_name(f.data[0])) {
    std::snprintf(b, sizeof b, "%s block %u", command_name(f.data[0]), f.data[1]);
    s += b + crc_text(f.data, 4);
    const std::uint8_t c = f.data[0];
    // What remains for Value is C0, C1 and C2, whose operand follows in a second frame. B0 has no
    // second part, so it leaves no context.
    last_ = c == 0x30 ? Last::Read : c == 0xA0 ? Last::Write : c == 0xB0 ? Last::Other : Last::Value;
  } else {
    std::snprintf(b, sizeof b, "FRAME %s (%zu bits)", hex_bits(f.data, f.bits).c_str(), f.bits);
    s += b;
  }
  if (f.session) s += " (enciphered)";
  return s;
}

std::string FrameDecoder::picc(const AirReply &r) {
  if (!r.answered) return "PICC <- (no answer)";
  std::string s = "PICC <- ";
  char b[96];
  if (r.bits == 4) {
    // Only the low four bits were sent; A is the acknowledgement, and a value of 4 prints as "NAK
    // 4".
    const unsigned code = r.data[0] & 0x0F;
    if (code == 0x0A) s += "ACK";
    else {
      std::snprintf(b, sizeof b, "NAK %X", code);
      s += b;
    }
  } else if (last_ == Last::Request && r.bits == 16) {
    s += "ATQA " + hex(r.data, 2);
  } else if (last_ == Last::Anticoll && r.bits == 40) {
    std::snprintf(b, sizeof b, "UID %s BCC %02X", hex(r.data, 4).c_str(), r.data[4]);
    s += b;
  } else if (last_ == Last::Anticoll && r.bits < 40) {
    // The answer to a partial anticollision starts at the split bit, packed from bit 0 of data[0].
    // After 12 known bits, 28 remain, so these hex digits do not line up with the UID bytes.
    std::snprintf(b, sizeof b, "UID bits %s (%zu bits)", hex_bits(r.data, r.bits).c_str(), r.bits);
    s += b;
  } else if (last_ == Last::Select && r.bits == 24) {
    std::snprintf(b, sizeof b, "SAK %02X", r.data[0]);
    s += b + crc_text(r.data, 3);
  } else if (last_ == Last::Auth && r.bits == 32) {
    s += "NT " + hex(r.data, 4);
  } else if (last_ == Last::ReaderAnswer && r.bits == 32) {
    // NT and AT are both 32 bits long; only last_ separates them.
    s += "AT " + hex(r.data, 4);
  } else if (last_ == Last::Read && r.bits == 144) {
    s += "DATA " + hex(r.data, 16) + crc_text(r.data, 18);
  } else {
    std::snprintf(b, sizeof b, "FRAME %s (%zu bits)", hex_bits(r.data, r.bits).c_str(), r.bits);
    s += b;
  }
  if (r.collision) {
    // The position counts from 0 at the start of this answer, not of the UID: after 12 known bits,
    // bit 3 here is UID bit 15.
    std::snprintf(b, sizeof b, " COLLISION at bit %zu", r.coll_bit);
    s += b;
  }
  if (r.parity_error) s += " PARITY ERROR";
  if (r.session) s += " (enciphered)";
  return s;
}

}  // namespace sim::cards
