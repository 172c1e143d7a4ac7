#include "ndef_tlv.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <string>

namespace ndef {

namespace {

std::string hex2(std::uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return std::string{digits[b >> 4], digits[b & 0x0F]} + "h";
}

// Reads the area a byte at a time, stepping over the lock and reserved
// areas met so far (they apply from their control TLV on).  The areas are
// kept sorted and merged, so the count of bytes left is exact.
class Cursor {
 public:
  Cursor(ByteView area, std::size_t base) : area_(area), base_(base) {}

  void skip(const ControlArea &a) {
    std::size_t from = a.address;
    std::size_t to = a.address + a.size;
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto &[f, t] : skip_) {
      if (t < from || f > to) {
        merged.emplace_back(f, t);
      } else {
        from = std::min(from, f);
        to = std::max(to, t);
      }
    }
    merged.emplace_back(from, to);
    std::sort(merged.begin(), merged.end());
    skip_ = std::move(merged);
  }
  bool at_end() {
    settle();
    return pos_ >= area_.size();
  }
  std::size_t pos() {
    settle();
    return pos_;
  }
  std::size_t address() { return base_ + pos(); }
  // Bytes left from here, without the skipped ones.
  std::size_t remaining() {
    settle();
    const std::size_t here = base_ + pos_;
    const std::size_t end = base_ + area_.size();
    std::size_t n = end > here ? end - here : 0;
    for (const auto &[f, t] : skip_) {
      const std::size_t from = std::max(here, f);
      const std::size_t to = std::min(end, t);
      if (from < to) n -= to - from;
    }
    return n;
  }
  std::uint8_t next() {
    settle();
    if (pos_ >= area_.size()) throw std::logic_error("TLV cursor read past the area");
    return area_[pos_++];
  }

 private:
  void settle() {
    // The areas are sorted and disjoint: one pass moves past every area
    // that starts at or before the position.
    for (const auto &[f, t] : skip_) {
      const std::size_t a = base_ + pos_;
      if (a >= f && a < t) pos_ = t - base_;
    }
  }

  ByteView area_;
  std::size_t base_;
  std::vector<std::pair<std::size_t, std::size_t>> skip_;
  std::size_t pos_ = 0;
};

}  // namespace

TlvArea parse_tlv_area(ByteView area, std::size_t base, Dialect dialect, bool more_follows) {
  TlvArea out;
  // With more bytes to come, running out is not an error: the caller reads
  // on and asks again.
  const auto short_of_bytes = [&](const std::string &field, std::size_t at, const std::string &reason) {
    if (more_follows) {
      out.incomplete = true;
      return;
    }
    throw Error(ErrorKind::malformed, field, at, reason);
  };
  Cursor c(area, base);
  const auto fail = [&](const std::string &field, std::size_t at, const std::string &reason) {
    throw Error(ErrorKind::malformed, field, at, reason);
  };
  std::size_t controls = 0;
  while (!c.at_end()) {
    const std::size_t t_pos = c.pos();
    const std::size_t t_at = c.address();
    const std::uint8_t type = c.next();
    if (type == tlv_type::null_tlv) continue;
    if (type == tlv_type::terminator) {
      out.terminated = true;
      out.end = t_pos;
      Tlv t;
      t.type = type;
      t.offset = t_at;
      t.value_offset = t_at + 1;
      t.raw = {type};
      out.tlvs.push_back(std::move(t));
      return out;
    }
    const bool control = type == tlv_type::lock_control || type == tlv_type::memory_control;
    const char *name = type == tlv_type::lock_control     ? "Lock Control TLV"
                       : type == tlv_type::memory_control ? "Memory Control TLV"
                       : type == tlv_type::ndef_message   ? "NDEF TLV"
                                                          : "Proprietary TLV";
    if (!(type == tlv_type::ndef_message || type == tlv_type::proprietary || (control && dialect == Dialect::type2)))
      fail("TLV type", t_at, "unknown TLV type " + hex2(type));

    Tlv t;
    t.type = type;
    t.offset = t_at;
    t.raw.push_back(type);
    if (c.at_end()) {
      short_of_bytes(std::string(name) + " length", t_at + 1, "the area ends before the length");
      return out;
    }
    const std::size_t l_at = c.address();
    std::uint8_t l0 = c.next();
    t.raw.push_back(l0);
    std::size_t length = l0;
    t.length_size = 1;
    if (l0 == 0xFF) {
      if (c.remaining() < 2) {
        short_of_bytes(std::string(name) + " length", l_at, "the area ends inside the 3-byte length");
        return out;
      }
      const std::uint8_t hi = c.next();
      const std::uint8_t lo = c.next();
      t.raw.push_back(hi);
      t.raw.push_back(lo);
      length = std::size_t{hi} << 8 | lo;
      t.length_size = 3;
      if (length > max_tlv_length) fail(std::string(name) + " length", l_at, "FF FF FF is a reserved length");
    }
    if (control && length != 3)
      fail(std::string(name) + " length", l_at, "is " + std::to_string(length) + ", a control TLV has 3 bytes");
    const std::size_t left = c.remaining();
    if (length > left) {
      short_of_bytes(std::string(name) + " length", l_at,
                     "claims " + std::to_string(length) + " bytes, " + std::to_string(left) + " left in the area");
      return out;
    }
    t.length = length;
    t.value_offset = c.address();
    Bytes value;
    value.reserve(length);
    for (std::size_t i = 0; i < length; ++i) value.push_back(c.next());
    t.raw.insert(t.raw.end(), value.begin(), value.end());

    if (control) {
      if (++controls > max_control_tlvs)
        fail(name, t_at, "more than " + std::to_string(max_control_tlvs) + " control TLVs");
      // byte 0: NbrMajorOffsets | NbrMinorOffsets; byte 1: size (0 = 256);
      // byte 2: BytesLockedPerLockBit exponent | MajorOffset_Size exponent.
      ControlArea a;
      const std::size_t major = value[0] >> 4;
      const std::size_t minor = value[0] & 0x0F;
      a.address = major * (std::size_t{1} << (value[2] & 0x0F)) + minor;
      const std::size_t count = value[1] == 0 ? 256 : value[1];
      if (type == tlv_type::lock_control) {
        a.lock_bits = count;
        a.size = (count + 7) / 8;
        a.bytes_per_bit = std::size_t{1} << (value[2] >> 4);
        out.locks.push_back(a);
      } else {
        a.size = count;
        out.reserved.push_back(a);
      }
      // Only an area inside the data area changes where the stream's bytes
      // are; one outside (the usual case: NTAG213's lock bytes follow the
      // data area) is recorded and otherwise ignored.
      if (a.address < base + area.size() && a.address + a.size > base) {
        out.skipped.push_back(a);
        c.skip(a);
      }
    }
    if (type == tlv_type::ndef_message) {
      out.message = std::move(value);
      out.ndef = out.tlvs.size();
      out.end = t_pos;
      out.tlvs.push_back(std::move(t));
      return out;
    }
    out.tlvs.push_back(std::move(t));
    out.end = c.pos();
  }
  out.incomplete = more_follows;
  return out;
}

std::optional<Message> read_message(ByteView area, std::size_t base, Dialect dialect) {
  const TlvArea a = parse_tlv_area(area, base, dialect);
  if (!a.ndef) return std::nullopt;
  // Offsets in the message are counted from its TLV's value (exact unless a
  // lock or reserved area lies inside the message itself).
  return parse_message(a.message, a.tlvs[*a.ndef].value_offset);
}

Bytes ndef_tlv(ByteView message) {
  if (message.size() > max_tlv_length)
    throw Error(ErrorKind::too_large, "the message is " + std::to_string(message.size()) +
                                          " bytes, an NDEF TLV holds at most " + std::to_string(max_tlv_length));
  // Sized once and filled in place (GCC 14 takes a push_back after a
  // one-byte initialiser list for a write past the end).
  const std::size_t head = message.size() < 0xFF ? 2 : 4;
  Bytes out(head + message.size());
  out[0] = tlv_type::ndef_message;
  if (head == 2) {
    out[1] = static_cast<std::uint8_t>(message.size());
  } else {
    out[1] = 0xFF;
    out[2] = static_cast<std::uint8_t>(message.size() >> 8);
    out[3] = static_cast<std::uint8_t>(message.size());
  }
  std::copy(message.begin(), message.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  return out;
}

}  // namespace ndef
