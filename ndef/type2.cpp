#include "ndef_type2.h"

#include <algorithm>
#include <set>
#include <string>

namespace ndef::type2 {

namespace {

std::string hex2(std::uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return std::string{digits[b >> 4], digits[b & 0x0F]} + "h";
}

constexpr std::size_t cc_address = cc_page * page_size;

// Where a new NDEF TLV goes in an area: the byte offsets (in the area) it
// may use, in order, and how many of them are NULL padding before its T.
struct Placement {
  std::vector<std::size_t> usable;
  std::size_t pad = 0;
};

Placement place(ByteView area, Layout layout) {
  std::size_t start = 0;
  bool old_ndef = false;
  std::vector<ControlArea> skipped;
  if (layout == Layout::keep) {
    const TlvArea a = parse_tlv_area(area, data_area_address);
    if (a.ndef) {
      start = a.tlvs[*a.ndef].offset - data_area_address;
      old_ndef = true;
    } else {
      start = a.end;
    }
    skipped = a.skipped;
  }
  Placement p;
  for (std::size_t i = start; i < area.size(); ++i) {
    const std::size_t address = data_area_address + i;
    const bool skip = std::any_of(skipped.begin(), skipped.end(), [&](const ControlArea &s) {
      return address >= s.address && address < s.address + s.size;
    });
    if (!skip) p.usable.push_back(i);
  }
  // The first write must put T (03) and the first length byte (00) on the
  // tag together, so they must share a page.  Where the old NDEF TLV's T is
  // already there this does not matter (only its length byte changes);
  // elsewhere NULL bytes move T to where the two fit in one page (more than
  // one when a lock or reserved area lies right there; see plan_write for
  // the order they are written in).
  if (!old_ndef) {
    while (p.pad + 1 < p.usable.size() && p.usable[p.pad] / page_size != p.usable[p.pad + 1] / page_size) ++p.pad;
  }
  return p;
}

// The longest message an NDEF TLV can hold in `bytes` bytes (T included).
std::size_t room_for(std::size_t bytes) {
  if (bytes < 2) return 0;
  const std::size_t after_t = bytes - 1;  // length bytes and message
  const std::size_t long_form = after_t >= 3 ? after_t - 3 : 0;
  if (long_form >= 0xFF) return std::min(long_form, max_tlv_length);
  return std::min<std::size_t>(after_t - 1, 0xFE);
}

std::size_t capacity_of(const Placement &p) { return p.usable.size() < p.pad ? 0 : room_for(p.usable.size() - p.pad); }

ByteView data_area(ByteView current_area, const CapabilityContainer &cc) {
  if (current_area.size() < cc.data_area_size())
    throw std::invalid_argument("the area read from the tag (" + std::to_string(current_area.size()) +
                                " bytes) is shorter than the CC's data area (" + std::to_string(cc.data_area_size()) +
                                " bytes)");
  return current_area.first(cc.data_area_size());
}

Page page_of(const Bytes &image, std::size_t page_index) {
  Page p{};
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(page_index * page_size), page_size, p.begin());
  return p;
}

}  // namespace

CapabilityContainer parse_cc(std::span<const std::uint8_t, page_size> page3, std::size_t user_memory) {
  CapabilityContainer cc{page3[0], page3[1], page3[2], page3[3]};
  if (cc.magic != cc_magic)
    throw Error(ErrorKind::not_formatted, "CC0 magic", cc_address,
                "is " + hex2(cc.magic) + ", not E1h: the tag holds no NDEF data");
  if ((cc.version >> 4) > 1)
    throw Error(ErrorKind::unsupported, "CC1 version", cc_address + 1,
                "mapping version " + std::to_string(cc.version >> 4) + "." + std::to_string(cc.version & 0x0F) +
                    ", this reads version 1.x");
  if (cc.size == 0) throw Error(ErrorKind::malformed, "CC2 data area size", cc_address + 2, "declares no data area");
  if (cc.data_area_size() > user_memory)
    throw Error(
        ErrorKind::malformed, "CC2 data area size", cc_address + 2,
        "declares " + std::to_string(cc.data_area_size()) + " bytes, the chip has " + std::to_string(user_memory));
  if ((cc.access >> 4) != 0)
    throw Error(ErrorKind::unsupported, "CC3 read access", cc_address + 3,
                "reading is not free (access " + hex2(cc.access) + ")");
  return cc;
}

Page make_cc(std::size_t user_memory) {
  return {cc_magic, cc_version_1_0, static_cast<std::uint8_t>(std::min<std::size_t>(user_memory / 8, 0xFF)),
          cc_access_free};
}

std::optional<Geometry> geometry_from_version(std::span<const std::uint8_t, 8> v) {
  // Vendor 04h (NXP), product type byte 2, storage size byte 6.  Pages per
  // dynamic lock bit: NTAG213 2 (its factory Lock Control TLV, 8 bytes per
  // bit); NTAG215/216 16 (not confirmed by a data sheet here); MF0UL21 not
  // known (0).
  if (v[0] != 0x00 || v[1] != 0x04) return std::nullopt;
  if (v[2] == 0x04) {  // NTAG
    switch (v[6]) {
      case 0x0F: return Geometry{"NTAG213", 144, 0x2C, 0x12, 0x28, 12, 2};
      case 0x11: return Geometry{"NTAG215", 504, 0x86, 0x3E, 0x82, 24, 16};
      case 0x12:  // NTAG216F as one data sheet table prints it (its text says 13h)
      case 0x13: return Geometry{"NTAG216", 888, 0xE6, 0x6D, 0xE2, 24, 16};
      default: return std::nullopt;
    }
  }
  if (v[2] == 0x03) {  // MIFARE Ultralight EV1
    switch (v[6]) {
      case 0x0B: return Geometry{"MF0UL11", 48, 0x13, 0x06, std::nullopt, 0, 0};
      case 0x0E: return Geometry{"MF0UL21", 128, 0x28, 0x10, 0x24, 24, 0};
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> locked_pages(const Geometry &g, std::span<const std::uint8_t, page_size> page2,
                                       std::optional<Page> dynamic_lock) {
  std::set<std::uint8_t> pages;
  // Static lock byte 0: bit 3 page 3 (CC), bits 4..7 pages 4..7; byte 1: pages 8..15.
  if (page2[2] & 0x08) pages.insert(cc_page);
  for (int bit = 4; bit < 8; ++bit)
    if (page2[2] & (1u << bit)) pages.insert(static_cast<std::uint8_t>(bit));
  for (int bit = 0; bit < 8; ++bit)
    if (page2[3] & (1u << bit)) pages.insert(static_cast<std::uint8_t>(8 + bit));
  if (dynamic_lock && g.dynamic_lock_page) {
    const std::uint8_t user_end = static_cast<std::uint8_t>(first_data_page + g.user_memory / page_size);
    for (std::size_t bit = 0; bit < g.dynamic_lock_bits; ++bit) {
      if (!((*dynamic_lock)[bit / 8] & (1u << (bit % 8)))) continue;
      std::size_t from = 16 + bit * g.pages_per_lock_bit;
      std::size_t to = from + g.pages_per_lock_bit;
      if (g.pages_per_lock_bit == 0) {  // granularity unknown: assume the worst
        from = 16;
        to = user_end;
      }
      for (std::size_t p = from; p < std::min<std::size_t>(to, user_end); ++p)
        pages.insert(static_cast<std::uint8_t>(p));
    }
  }
  return {pages.begin(), pages.end()};
}

Bytes build_area(ByteView message, std::size_t area_size) {
  if (message.size() > room_for(area_size))
    throw Error(ErrorKind::too_large, "the message is " + std::to_string(message.size()) + " bytes, an area of " +
                                          std::to_string(area_size) + " bytes has room for " +
                                          std::to_string(room_for(area_size)));
  Bytes out = ndef_tlv(message);
  if (out.size() < area_size) out.push_back(tlv_type::terminator);
  out.resize(area_size, 0x00);
  return out;
}

std::vector<PageWrite> plan_format(std::span<const std::uint8_t, page_size> page3, std::size_t user_memory) {
  const Page wanted = make_cc(user_memory);
  const Page now{page3[0], page3[1], page3[2], page3[3]};
  const bool blank = now == Page{};
  const bool formatted = now[0] == cc_magic && (now[1] >> 4) == 1 && now[2] != 0 &&
                         std::size_t{now[2]} * 8 <= user_memory && now[3] == cc_access_free;
  if (!blank && !formatted)
    throw Error(ErrorKind::unsupported, "CC", cc_address,
                "holds " + hex2(now[0]) + " " + hex2(now[1]) + " " + hex2(now[2]) + " " + hex2(now[3]) +
                    ", which cannot become an NDEF capability container (its bits can be set, never cleared)");
  std::vector<PageWrite> plan;
  plan.push_back({first_data_page, Page{tlv_type::ndef_message, 0x00, tlv_type::terminator, 0x00}});
  if (blank) plan.push_back({cc_page, wanted});
  return plan;
}

std::size_t capacity(ByteView current_area, const CapabilityContainer &cc, Layout layout) {
  return capacity_of(place(data_area(current_area, cc), layout));
}

std::vector<PageWrite> plan_write(ByteView current_area, const CapabilityContainer &cc, ByteView message,
                                  std::span<const std::uint8_t> locked, Layout layout) {
  if (!cc.writable())
    throw Error(ErrorKind::read_only, "CC3 write access", cc_address + 3,
                "the capability container makes the tag read-only (access " + hex2(cc.access) + ")");
  const ByteView area = data_area(current_area, cc);
  const Placement p = place(area, layout);
  const std::size_t room = capacity_of(p);
  if (message.size() > room)
    throw Error(ErrorKind::too_large, "the message is " + std::to_string(message.size()) +
                                          " bytes, this tag's NDEF area has room for " + std::to_string(room));

  Bytes content = ndef_tlv(message);
  if (p.pad + content.size() < p.usable.size()) content.push_back(tlv_type::terminator);
  const Bytes old(area.begin(), area.end());
  Bytes image = old;
  for (std::size_t i = 0; i < p.pad; ++i) image[p.usable[i]] = tlv_type::null_tlv;
  for (std::size_t i = 0; i < content.size(); ++i) image[p.usable[p.pad + i]] = content[i];

  std::vector<PageWrite> plan;
  if (image == old) return plan;  // the tag already holds this message

  const std::size_t length_at = p.usable[p.pad + 1];
  const std::size_t length_page = length_at / page_size;
  const auto page_number = [](std::size_t index) { return static_cast<std::uint8_t>(first_data_page + index); };

  // 1. T and a zero length: the tag reads as empty from here on.
  Bytes empty_step = image;
  empty_step[length_at] = 0x00;
  const Page first = page_of(empty_step, length_page);
  Page on_tag = page_of(old, length_page);
  if (first != on_tag) {
    plan.push_back({page_number(length_page), first});
    on_tag = first;
  }
  // 2. The NULL padding before T, the page nearest T first: the old walk
  // stops at the first padding byte (the old terminator), so it keeps
  // stopping there until the last of these writes, after which it walks
  // NULLs to T.  (Each padding byte lies in a page of its own.)
  std::vector<std::size_t> pad_pages;
  for (std::size_t i = 0; i < p.pad; ++i) pad_pages.push_back(p.usable[i] / page_size);
  for (auto it = pad_pages.rbegin(); it != pad_pages.rend(); ++it) {
    const Page now = page_of(image, *it);
    if (now != page_of(old, *it)) plan.push_back({page_number(*it), now});
  }
  // 3. Every other changed page, ascending: the message, the rest of a
  // 3-byte length, the terminator.
  for (std::size_t i = 0; i < area.size() / page_size; ++i) {
    if (i == length_page || std::find(pad_pages.begin(), pad_pages.end(), i) != pad_pages.end()) continue;
    const Page now = page_of(image, i);
    if (now != page_of(old, i)) plan.push_back({page_number(i), now});
  }
  // 4. The real length, last.
  const Page last = page_of(image, length_page);
  if (last != on_tag) plan.push_back({page_number(length_page), last});

  for (const PageWrite &w : plan) {
    if (std::find(locked.begin(), locked.end(), w.page) != locked.end())
      throw Error(ErrorKind::read_only, "lock bits", std::size_t{w.page} * page_size,
                  "page " + std::to_string(w.page) + " is locked");
  }
  return plan;
}

}  // namespace ndef::type2
