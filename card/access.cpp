// MIFARE Classic access conditions.
#include "access.h"

namespace cardops {

namespace {

constexpr std::uint8_t Nibble = 0x0F;

// The bit planes C1, C2, C3 with group i in bit i.
struct Planes {
  std::uint8_t c1 = 0, c2 = 0, c3 = 0;
};

Planes planes(const AccessBits &bits) {
  Planes p;
  for (unsigned i = 0; i < 4; ++i) {
    p.c1 = static_cast<std::uint8_t>(p.c1 | (((bits.group[i] >> 2) & 1) << i));
    p.c2 = static_cast<std::uint8_t>(p.c2 | (((bits.group[i] >> 1) & 1) << i));
    p.c3 = static_cast<std::uint8_t>(p.c3 | ((bits.group[i] & 1) << i));
  }
  return p;
}

using R = Right;
// Indexed by C1C2C3 as a number.
constexpr DataRights DataTable[8] = {
    /* 000 */ {R::both, R::both, R::both, R::both},
    /* 001 */ {R::both, R::never, R::never, R::both},
    /* 010 */ {R::both, R::never, R::never, R::never},
    /* 011 */ {R::key_b, R::key_b, R::never, R::never},
    /* 100 */ {R::both, R::key_b, R::never, R::never},
    /* 101 */ {R::key_b, R::never, R::never, R::never},
    /* 110 */ {R::both, R::key_b, R::key_b, R::both},
    /* 111 */ {R::never, R::never, R::never, R::never},
};
constexpr TrailerRights TrailerTable[8] = {
    /* 000 */ {R::never, R::key_a, R::key_a, R::never, R::key_a, R::key_a},
    /* 001 */ {R::never, R::key_a, R::key_a, R::key_a, R::key_a, R::key_a},
    /* 010 */ {R::never, R::never, R::key_a, R::never, R::key_a, R::never},
    /* 011 */ {R::never, R::key_b, R::both, R::key_b, R::never, R::key_b},
    /* 100 */ {R::never, R::key_b, R::both, R::never, R::never, R::key_b},
    /* 101 */ {R::never, R::never, R::both, R::key_b, R::never, R::never},
    /* 110 */ {R::never, R::never, R::both, R::never, R::never, R::never},
    /* 111 */ {R::never, R::never, R::both, R::never, R::never, R::never},
};

}  // namespace

std::array<std::uint8_t, 3> encode_access(const AccessBits &bits) {
  const Planes p = planes(bits);
  return {static_cast<std::uint8_t>((~p.c2 & Nibble) << 4 | (~p.c1 & Nibble)),
          static_cast<std::uint8_t>(p.c1 << 4 | (~p.c3 & Nibble)), static_cast<std::uint8_t>(p.c3 << 4 | p.c2)};
}

std::optional<AccessBits> decode_access(std::span<const std::uint8_t, 3> b) {
  const std::uint8_t c1 = b[1] >> 4, c2 = b[2] & Nibble, c3 = b[2] >> 4;
  if ((b[0] & Nibble) != (~c1 & Nibble) || (b[0] >> 4) != (~c2 & Nibble) || (b[1] & Nibble) != (~c3 & Nibble))
    return std::nullopt;
  AccessBits bits;
  for (unsigned i = 0; i < 4; ++i)
    bits.group[i] = static_cast<Condition>(((c1 >> i) & 1) << 2 | ((c2 >> i) & 1) << 1 | ((c3 >> i) & 1));
  return bits;
}

AccessBits transport_access() { return AccessBits{{0, 0, 0, 1}}; }

std::string condition_text(Condition c) {
  return {static_cast<char>('0' + ((c >> 2) & 1)), static_cast<char>('0' + ((c >> 1) & 1)),
          static_cast<char>('0' + (c & 1))};
}

std::optional<Condition> parse_condition(const std::string &text) {
  if (text.size() != 3) return std::nullopt;
  Condition c = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') return std::nullopt;
    c = static_cast<Condition>(c << 1 | (ch - '0'));
  }
  return c;
}

const char *right_text(Right r) {
  switch (r) {
    case Right::never: return "never";
    case Right::key_a: return "A";
    case Right::key_b: return "B";
    case Right::both: return "A|B";
  }
  return "?";
}

DataRights data_rights(Condition c) { return DataTable[c & 7]; }
TrailerRights trailer_rights(Condition c) { return TrailerTable[c & 7]; }

bool key_b_readable(Condition trailer) { return trailer_rights(trailer).key_b_read != Right::never; }

Right effective(Right r, Condition trailer) {
  if (!key_b_readable(trailer)) return r;
  if (r == Right::key_b) return Right::never;
  if (r == Right::both) return Right::key_a;
  return r;
}

std::vector<std::string> permanent_losses(const AccessBits &bits) {
  const Condition t = bits.group[3];
  const TrailerRights tr = trailer_rights(t);
  std::vector<std::string> lost;
  if (effective(tr.access_write, t) != Right::never) return lost;
  lost.push_back("the access bits (no key may write them again)");
  if (effective(tr.key_a_write, t) == Right::never) lost.push_back("key A (no key may change it)");
  if (effective(tr.key_b_write, t) == Right::never) lost.push_back("key B (no key may change it)");
  for (unsigned g = 0; g < 3; ++g) {
    const DataRights d = data_rights(bits.group[g]);
    const std::string block = "block " + std::to_string(g);
    if (effective(d.read, t) == Right::never) lost.push_back(block + " read");
    if (effective(d.write, t) == Right::never) lost.push_back(block + " write");
  }
  return lost;
}

}  // namespace cardops
