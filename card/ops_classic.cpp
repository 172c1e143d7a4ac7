// MIFARE Classic value blocks and access conditions.
#include <algorithm>

#include "hex.h"
#include "ops.h"

namespace cardops {

namespace {

// The three public operations pass this check before they open a ClassicSession: value() calls it
// directly, access_show() and access_set() by way of need_sector().
void need_classic(const Target &t) {
  if (!t.type.classic)
    throw OpError(Fault::unsupported, "a " + t.type.name + " has no sectors, keys or value blocks",
                  "value and access apply to MIFARE Classic cards");
}

// The range test comes first, so is_trailer() is asked only about blocks the card has. value()
// runs this on the source block and, for a copy, on the target too.
void need_data_block(const Target &t, unsigned b) {
  if (b >= t.type.blocks)
    throw OpError(Fault::refused,
                  "block " + std::to_string(b) + " is beyond the card's " + std::to_string(t.type.blocks) + " blocks");
  if (b == 0) throw OpError(Fault::refused, "block 0 is the manufacturer block, not a value block");
  if (is_trailer(b))
    throw OpError(Fault::refused, "block " + std::to_string(b) + " is a sector trailer, not a value block");
}

// Reads one block through the session and gives nullopt when no key got it read. It does not throw
// itself: most callers turn nullopt into s.failure(), but access_set() accepts it when it reads
// the new trailer back.
std::optional<std::array<std::uint8_t, 16>> read_in(ClassicSession &s, unsigned b,
                                                    std::optional<UsedKey> *key = nullptr) {
  std::array<std::uint8_t, 16> data{};
  // The callback can return only an Answer, so the bytes leave through the captured data. A read
  // that yields nothing counts as a NAK.
  const auto k = s.run(sector_of(b), [&] {
    const auto got = s.link().read_block(static_cast<std::uint8_t>(b));
    if (!got) return Answer::nak;
    data = *got;
    return Answer::ack;
  });
  // Stored before the failure test, so after a failed read the caller's key is empty rather than
  // left over from an earlier call.
  if (key) *key = k;
  if (!k) return std::nullopt;
  return data;
}

// decode_value() returns either the decoded block or a string with the reason it is not one. The
// string goes into the error, so the caller gets a ValueBlock or an exception.
ValueBlock checked_value(const std::array<std::uint8_t, 16> &data, unsigned b) {
  const auto v = decode_value(data);
  if (const auto *why = std::get_if<std::string>(&v))
    throw OpError(Fault::refused, "block " + std::to_string(b) + " is not a valid value block: " + *why,
                  "make it one with rc522-card value set " + std::to_string(b) + " N");
  return std::get<ValueBlock>(v);
}

}  // namespace

// get and copy return from inside their cases. set, inc and dec break out to the shared read at
// the end, so the value they report comes from the card and is not computed here.
ValueResult value(Link &link, const Target &t, ValueOp op, unsigned block, std::int32_t operand,
                  std::optional<unsigned> to, const Access &access) {
  need_classic(t);
  need_data_block(t, block);
  ValueResult r;
  r.op = op;
  r.block = block;
  r.to = to;
  ClassicSession s(link, t, access.keys);
  const unsigned sector = sector_of(block);
  // Serves both as a check before a change and as the read after it. It throws if the block cannot
  // be read or does not decode as a value block.
  auto read_value = [&](unsigned b) {
    const auto data = read_in(s, b);
    if (!data) throw s.failure(sector_of(b), "reading block " + std::to_string(b));
    return checked_value(*data, b);
  };
  switch (op) {
    case ValueOp::get: {
      // Uses read_in() rather than read_value(), because get has no later command that could
      // supply the key to report.
      const auto data = read_in(s, block, &r.key);
      if (!data) throw s.failure(sector, "reading block " + std::to_string(block));
      r.value = checked_value(*data, block);
      return r;
    }
    case ValueOp::set: {
      // The address byte is the block's own number: setting 100 in block 5 stores value 100 with
      // address 5. The old content is not read, so this also turns an ordinary data block into a
      // value block.
      const Block data = encode_value({operand, static_cast<std::uint8_t>(block)});
      r.key = s.run(sector, [&] { return link.write_block(static_cast<std::uint8_t>(block), data); });
      if (!r.key) throw s.failure(sector, "writing block " + std::to_string(block));
      break;
    }
    case ValueOp::inc:
    case ValueOp::dec: {
      // The direction comes from op, so the amount has to be zero or more.
      if (operand < 0)
        throw OpError(Fault::refused, "the amount must not be negative",
                      op == ValueOp::inc ? "use value dec" : "use value inc");
      (void)read_value(block);  // a clear message before the card's NAK
      const std::uint8_t code = op == ValueOp::inc ? PICC_INCREMENT : PICC_DECREMENT;
      // INCREMENT and DECREMENT only fill the card's transfer buffer; TRANSFER writes it to the
      // block. Both run in one callback so that they share one authentication. With 100 in block
      // 5, an increment of 20 puts 120 in the buffer and the transfer stores it. If the first
      // command is not acknowledged, the transfer is skipped and that answer is returned.
      r.key = s.run(sector, [&] {
        const Answer a = link.value_op(code, static_cast<std::uint8_t>(block), operand);
        return a == Answer::ack ? link.transfer(static_cast<std::uint8_t>(block)) : a;
      });
      if (!r.key) throw s.failure(sector, op == ValueOp::inc ? "the increment" : "the decrement");
      break;
    }
    case ValueOp::copy: {
      if (!to) throw OpError(Fault::refused, "value copy needs --to BLOCK");
      need_data_block(t, *to);
      // On a card with four-block sectors, a copy from 4 to 6 stays in sector 1 and passes, while
      // 4 to 8 is refused because 8 belongs to sector 2. The hint ends one block before the
      // trailer, here 4-6.
      if (sector_of(*to) != sector)
        throw OpError(Fault::refused,
                      "blocks " + std::to_string(block) + " and " + std::to_string(*to) +
                          " are in different sectors: the card's transfer buffer lives within one authentication",
                      "copy within sector " + std::to_string(sector) + " (blocks " +
                          std::to_string(first_block(sector)) + "-" + std::to_string(trailer_of(sector) - 1) + ")");
      (void)read_value(block);
      // TRANSFER keeps the target's address bytes: a target that is not a
      // value block yet becomes one (value 0, its own address) first.
      const auto target_data = read_in(s, *to);
      if (!target_data) throw s.failure(sector, "reading block " + std::to_string(*to));
      if (std::holds_alternative<std::string>(decode_value(*target_data))) {
        const Block fresh = encode_value({0, static_cast<std::uint8_t>(*to)});
        // This write is complete before the restore starts. If the copy then fails, the target
        // stays a value block holding 0 and its former content is gone.
        if (!s.run(sector, [&] { return link.write_block(static_cast<std::uint8_t>(*to), fresh); }))
          throw s.failure(sector, "making block " + std::to_string(*to) + " a value block");
        r.notes.push_back("block " + std::to_string(*to) + " was not a value block: written as one before the copy");
      }
      // RESTORE loads the source into the transfer buffer unchanged, hence the operand 0, and
      // TRANSFER then names the target instead of the source. As with inc and dec, both belong in
      // one callback.
      r.key = s.run(sector, [&] {
        const Answer a = link.value_op(PICC_RESTORE, static_cast<std::uint8_t>(block), 0);
        return a == Answer::ack ? link.transfer(static_cast<std::uint8_t>(*to)) : a;
      });
      if (!r.key) throw s.failure(sector, "the restore and transfer");
      // Reads the target, not the source. Its address byte is its own number if it was just made a
      // value block, otherwise whatever it held before.
      r.value = read_value(*to);
      return r;
    }
  }
  // For set, inc and dec the card has already acknowledged the change here. An exception from this
  // read means the result could not be confirmed, not that nothing was written.
  r.value = read_value(block);
  return r;
}

namespace {
const char *op_name(ValueOp op) {
  switch (op) {
    case ValueOp::get: return "get";
    case ValueOp::set: return "set";
    case ValueOp::inc: return "inc";
    case ValueOp::dec: return "dec";
    case ValueOp::copy: return "copy";
  }
  // Reached only by a value that none of the cases names.
  return "?";
}
}  // namespace

// After a copy the leading block is the target and the source moves to the end: "block 6: value
// 100 (address byte 6), copied from block 4".
std::string ValueResult::text() const {
  std::string s = "block " + std::to_string(to ? *to : block) + ": value " + std::to_string(value.value) +
                  " (address byte " + std::to_string(value.address) + ")";
  if (to) s += ", copied from block " + std::to_string(block);
  if (key) s += "  key " + std::string(key_type_text(key->type)) + " (" + key->source + ")";
  return s + "\n";
}

// Follows the same rule as text(): "block" is where the value now stands, and "from" appears only
// when a target was given.
Json ValueResult::json() const {
  Json j{{"op", op_name(op)}, {"block", to ? *to : block}, {"value", value.value}, {"address", value.address}};
  if (to) j["from"] = block;
  if (key) j["key"] = key_json(key);
  return j;
}

// ---- access ----

namespace {

// The card does not give out key A, so callers must not take it from bytes 0-5 of this result. key
// receives the key that made the read possible.
std::array<std::uint8_t, 16> read_trailer(ClassicSession &s, unsigned sector, std::optional<UsedKey> &key) {
  const auto data = read_in(s, trailer_of(sector), &key);
  if (!data) throw s.failure(sector, "reading the sector trailer");
  return *data;
}

// The card type is checked before the sector arithmetic. With 64 blocks there are 16 sectors, so
// 15 passes and 16 is refused with the range 0-15.
void need_sector(const Target &t, unsigned sector) {
  need_classic(t);
  if (sector >= sector_count(t.type.blocks))
    throw OpError(Fault::refused,
                  "the " + t.type.name + " has sectors 0-" + std::to_string(sector_count(t.type.blocks) - 1));
}

// In a four-block sector each group is one block. In a sixteen-block sector groups 0-2 cover five
// blocks each and group 3 is the trailer alone: sector 32 starts at block 128, which gives
// 128-132, 133-137, 138-142 and 143.
std::string blocks_of_group(unsigned sector, unsigned g) {
  const unsigned first = first_block(sector);
  if (blocks_in_sector(sector) == 4) return std::to_string(first + g);
  if (g == 3) return std::to_string(first + 15);
  return std::to_string(first + 5 * g) + "-" + std::to_string(first + 5 * g + 4);
}

}  // namespace

AccessResult access_show(Link &link, const Target &t, unsigned sector, const Access &access) {
  need_sector(t, sector);
  AccessResult r;
  r.sector = sector;
  ClassicSession s(link, t, access.keys);
  r.trailer = read_trailer(s, sector, r.key);
  // Trailer layout: bytes 0-5 key A, 6-8 access bits with their inverted copies, 9 the general
  // purpose byte, 10-15 key B.
  const std::array<std::uint8_t, 3> ab{r.trailer[6], r.trailer[7], r.trailer[8]};
  // Stays empty when the inverted copies disagree. That is not an error here; text() and json()
  // then leave out the rights.
  r.bits = decode_access(ab);
  return r;
}

// A trailer is written as a whole, so its sixteen bytes must all be known beforehand. The steps
// are: read the old trailer, merge the conditions, gather both keys, refuse permanent losses,
// write once, then read back with the new keys. The refusals come before the write and leave the
// card unchanged.
AccessResult access_set(Link &link, const Target &t, unsigned sector, const AccessChange &change,
                        const Access &access) {
  need_sector(t, sector);
  AccessResult r;
  r.sector = sector;
  ClassicSession s(link, t, access.keys);
  const auto old = read_trailer(s, sector, r.key);
  const std::array<std::uint8_t, 3> ab{old[6], old[7], old[8]};
  const auto current = decode_access(ab);
  // The transport conditions are only a stand-by base. If the old bytes do not decode, the next
  // test lets the call go on only with --transport or with at least four group settings.
  AccessBits bits = current.value_or(transport_access());
  if (!current && !change.transport && change.set.size() < 4)
    throw OpError(Fault::refused, "the trailer's access bytes do not decode (inverted copies disagree)",
                  "set every group (--set 0=... 1=... 2=... 3=...) or use --transport");
  if (change.transport) bits = transport_access();
  // Applied after the transport conditions, so --transport together with a setting for group 0
  // gives transport conditions everywhere except group 0.
  for (const auto &[g, c] : change.set) bits.group[g] = c;

  // The keys the new trailer carries: given, else the ones that work now.
  std::optional<Key> key_a = change.transport ? Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : change.new_key_a;
  // With --transport both keys become FFFFFFFFFFFF and any new keys given in the change are not
  // used.
  std::optional<Key> key_b = change.transport ? Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : change.new_key_b;
  // Key A cannot be copied from the old trailer, so the session has to find one that works.
  if (!key_a) {
    if (const auto k = s.find_key(sector, KeyType::a)) key_a = k->key;
  }
  // Bytes 10-15 hold the real key B only if the conditions in force during the read made it
  // readable, hence current and not the new bits. This comes before the key search because a
  // readable key B does not serve for authentication and could not be found that way.
  if (!key_b && current && key_b_readable(current->group[3])) {
    Key kb{};
    std::copy(old.begin() + 10, old.end(), kb.begin());
    key_b = kb;
  }
  if (!key_b) {
    if (const auto k = s.find_key(sector, KeyType::b)) key_b = k->key;
  }
  if (!key_a)
    throw OpError(Fault::refused,
                  "sector " + std::to_string(sector) + ": key A is not known, so the new trailer cannot keep it",
                  "give the sector's key A (--key-a) or a new one (--new-key-a HEX)");
  if (!key_b)
    throw OpError(Fault::refused,
                  "sector " + std::to_string(sector) + ": key B is not known, so the new trailer cannot keep it",
                  "give the sector's key B (--key-b) or a new one (--new-key-b HEX)");

  // Judges the merged conditions that are about to be written, not the old ones. With --permanent
  // the losses are accepted.
  const auto lost = permanent_losses(bits);
  if (!lost.empty() && !change.permanent) {
    std::string what;
    for (const auto &l : lost) what += (what.empty() ? "" : "; ") + l;
    throw OpError(Fault::refused, "trailer " + condition_text(bits.group[3]) + " would take away for good: " + what,
                  "add --permanent if that is what you want, or keep trailer bits 001 (key A) or 011/101 (key B)");
  }
  std::array<std::uint8_t, 16> trailer{};
  std::copy(key_a->begin(), key_a->end(), trailer.begin());
  // With the data groups at 000 and the trailer at 001 the three bytes come out as FF 07 80.
  const auto bytes = encode_access(bits);
  std::copy(bytes.begin(), bytes.end(), trailer.begin() + 6);
  trailer[9] = old[9];  // the general purpose byte stays
  std::copy(key_b->begin(), key_b->end(), trailer.begin() + 10);
  // Never a trailer whose nibbles disagree.
  if (!decode_access(std::span<const std::uint8_t, 3>(trailer.data() + 6, 3)))
    throw OpError(Fault::refused, "internal error: the computed access bytes do not decode");
  const unsigned tb = trailer_of(sector);
  // This still authenticates with the old keys. r.key now names the key that wrote the trailer,
  // replacing the one that read it.
  r.key = s.run(sector, [&] { return link.write_block(static_cast<std::uint8_t>(tb), trailer); });
  if (!r.key) throw s.failure(sector, "writing the trailer");
  r.written = true;
  // Read back with the new keys.
  KeyPlan after;
  after.add({KeyType::a, *key_a, "the new key A"});
  after.add({KeyType::b, *key_b, "the new key B"});
  // Ends the authentication made with the old keys, so the check below has to log in with the new
  // ones.
  reactivate(link, t);
  ClassicSession check(link, t, after);
  std::optional<UsedKey> k2;
  const auto back = read_in(check, tb, &k2);
  if (back) {
    r.trailer = *back;
    // Only the access bytes are compared, as key A does not read back. That the read worked at all
    // shows that one of the new keys is accepted.
    if (!std::equal(back->begin() + 6, back->begin() + 9, trailer.begin() + 6))
      throw OpError(Fault::card, "the trailer reads back other access bytes: " + hex(std::span(back->data() + 6, 3)));
  } else {
    // Without a read back, the result shows the bytes that were sent, with key A blanked as in a
    // real read.
    r.trailer = trailer;
    std::fill(r.trailer.begin(), r.trailer.begin() + 6, 0);  // key A never reads back
    r.notes.push_back("the new trailer cannot be read back with the new keys (the access bits may forbid it)");
  }
  r.bits = bits;
  return r;
}

std::string AccessResult::text() const {
  std::string s = "sector " + std::to_string(sector) + (written ? " trailer written" : "") + ": access bytes " +
                  hex(std::span(trailer.data() + 6, 3)) + ", general purpose byte " +
                  hex(std::span(trailer.data() + 9, 1));
  if (!bits) return s + "\n  the access bytes' inverted copies disagree: the card treats the sector as blocked\n";
  s += "\n";
  // The trailer's condition goes into the effective() calls for data blocks too, because it
  // decides whether key B can authenticate and so whether rights granted to key B can be used.
  const Condition tc = bits->group[3];
  s += "  block     C1C2C3  read   write  inc    dec/transfer/restore\n";
  char line[160];
  for (unsigned g = 0; g < 3; ++g) {
    const DataRights d = data_rights(bits->group[g]);
    std::snprintf(line, sizeof line, "  %-9s %-7s %-6s %-6s %-6s %s\n", blocks_of_group(sector, g).c_str(),
                  condition_text(bits->group[g]).c_str(), right_text(effective(d.read, tc)),
                  right_text(effective(d.write, tc)), right_text(effective(d.increment, tc)),
                  right_text(effective(d.decrement, tc)));
    s += line;
  }
  const TrailerRights tr = trailer_rights(tc);
  s += "  trailer   C1C2C3  key A write  access read  access write  key B read  key B write\n";
  // key_b_read is printed without effective(): on MIFARE Classic key B can only ever be read with
  // key A, so there is no key B right to adjust.
  std::snprintf(line, sizeof line, "  %-9s %-7s %-12s %-12s %-13s %-11s %s\n", blocks_of_group(sector, 3).c_str(),
                condition_text(tc).c_str(), right_text(effective(tr.key_a_write, tc)),
                right_text(effective(tr.access_read, tc)), right_text(effective(tr.access_write, tc)),
                right_text(tr.key_b_read), right_text(effective(tr.key_b_write, tc)));
  s += line;
  if (key_b_readable(tc)) s += "  key B is readable with key A, so it does not serve for authentication\n";
  return s;
}

// Without decodable access bits the object ends after "written", with "valid" false and no
// "blocks" or "key".
Json AccessResult::json() const {
  Json j{{"sector", sector},
         {"trailer_block", trailer_of(sector)},
         {"access_bytes", hex(std::span(trailer.data() + 6, 3))},
         {"gpb", hex(std::span(trailer.data() + 9, 1))},
         {"valid", bits.has_value()},
         {"written", written}};
  if (!bits) return j;
  const Condition tc = bits->group[3];
  Json blocks = Json::array();
  // Lists single blocks where text() lists groups, and includes the trailer. In a sixteen-block
  // sector five neighbours therefore repeat the same bits: in sector 32, block 134 is the seventh
  // block and falls in group 1.
  for (unsigned b = first_block(sector); b <= trailer_of(sector); ++b) {
    const unsigned g = access_group(b);
    Json e{{"block", b}, {"bits", condition_text(bits->group[g])}};
    if (g < 3) {
      const DataRights d = data_rights(bits->group[g]);
      e["read"] = right_text(effective(d.read, tc));
      e["write"] = right_text(effective(d.write, tc));
      e["increment"] = right_text(effective(d.increment, tc));
      e["decrement"] = right_text(effective(d.decrement, tc));
    } else {
      const TrailerRights tr = trailer_rights(tc);
      e["trailer"] = true;
      e["key_a_write"] = right_text(effective(tr.key_a_write, tc));
      e["access_read"] = right_text(effective(tr.access_read, tc));
      e["access_write"] = right_text(effective(tr.access_write, tc));
      e["key_b_read"] = right_text(tr.key_b_read);
      e["key_b_write"] = right_text(effective(tr.key_b_write, tc));
    }
    blocks.push_back(e);
  }
  j["blocks"] = blocks;
  j["key_b_readable"] = key_b_readable(tc);
  if (key) j["key"] = key_json(key);
  return j;
}

}  // namespace cardops
