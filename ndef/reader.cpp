/*
 * Reads an NDEF message from a tag through a read function supplied by the caller, with one path
 * for Type 2 tags (pages) and one for Classic cards (blocks). Both first learn where the data
 * lies, from the capability container or the MAD, then gather raw bytes and pass them to
 * parse_tlv_area and parse_message. Unless the whole area is asked for, the bytes so far are
 * parsed again after each step, and reading stops once the TLV parser needs no more. The returned
 * Content also counts the reads.
 */
#include "ndef_reader.h"

#include <algorithm>

namespace ndef {

namespace type2 {

Content read_area(const ReadPages &read, std::size_t user_memory) {
  Content c;
  const auto first = read(cc_page);  // pages 3..6
  ++c.reads;
  c.cc = parse_cc(std::span<const std::uint8_t, page_size>(first.data(), page_size), user_memory);
  const std::size_t size = c.cc.data_area_size();
  // The first read already brought the three pages after the capability container, so they start
  // the data area and are not fetched again.
  c.area.assign(first.begin() + page_size, first.end());
  while (c.area.size() < size) {
    const auto next = read(static_cast<std::uint8_t>(first_data_page + c.area.size() / page_size));
    ++c.reads;
    c.area.insert(c.area.end(), next.begin(), next.end());
  }
  c.area.resize(size);
  return c;
}

Content read_tag(const ReadPages &read, std::size_t user_memory, bool whole_area) {
  Content c;
  if (whole_area) {
    c = read_area(read, user_memory);
    c.tlvs = parse_tlv_area(c.area, data_area_address, Dialect::type2, false);
  } else {
    const auto first = read(cc_page);  // pages 3..6
    ++c.reads;
    c.cc = parse_cc(std::span<const std::uint8_t, page_size>(first.data(), page_size), user_memory);
    const std::size_t size = c.cc.data_area_size();
    c.area.assign(first.begin() + page_size, first.end());
    for (;;) {
      // A read can run past the data area; trimming before the parse keeps bytes beyond it from
      // being taken for TLVs.
      if (c.area.size() > size) c.area.resize(size);
      const bool more = c.area.size() < size;
      c.tlvs = parse_tlv_area(c.area, data_area_address, Dialect::type2, more);
      // The only way out of the loop besides an exception, so the parser must not report
      // incomplete once more is false.
      if (!c.tlvs.incomplete) break;
      const auto next = read(static_cast<std::uint8_t>(first_data_page + c.area.size() / page_size));
      ++c.reads;
      c.area.insert(c.area.end(), next.begin(), next.end());
    }
  }
  if (c.tlvs.ndef) c.message = parse_message(c.tlvs.message, c.tlvs.tlvs[*c.tlvs.ndef].value_offset);
  return c;
}

}  // namespace type2

namespace classic {

Content read_layout(const ReadBlock &read, CardSize size) {
  Content c;
  const auto b1 = read(1, mad_key_a);
  const auto b2 = read(2, mad_key_a);
  const auto t0 = read(trailer_block(0), mad_key_a);
  c.reads += 3;
  c.mad_gpb = t0[9];
  Bytes mad1(b1.begin(), b1.end());
  mad1.insert(mad1.end(), b2.begin(), b2.end());
  Bytes mad2;
  // A 4K's sector 0 says whether MAD2 is there (general purpose byte, ADV 2).
  if (size == CardSize::classic_4k && mad_version(c.mad_gpb) == 2) {
    for (std::uint8_t b = 64; b < 67; ++b) {
      const auto block = read(b, mad_key_a);
      ++c.reads;
      mad2.insert(mad2.end(), block.begin(), block.end());
    }
  }
  c.mad = parse_mad(mad1, mad2, size);
  c.sectors = ndef_sectors(c.mad);
  if (c.sectors.empty()) throw Error(ErrorKind::not_formatted, "the MAD names no NDEF sector (AID 03E1)");

  const auto trailer = read(trailer_block(c.sectors.front()), ndef_key_a);
  ++c.reads;
  // Only the first NDEF sector's trailer is consulted; its answer stands for all of them.
  c.writable = ndef_sector_writable(trailer[9]);
  return c;
}

Content read_card(const ReadBlock &read, CardSize size) {
  Content c = read_layout(read, size);
  for (std::size_t i = 0; i < c.sectors.size(); ++i) {
    const int s = c.sectors[i];
    // The last block of a sector is its trailer (keys and access bits), so it stays out of the
    // stream: a sector of 4 blocks adds 3.
    for (std::size_t b = 0; b + 1 < block_count(s); ++b) {
      const auto block = read(static_cast<std::uint8_t>(first_block(s) + b), ndef_key_a);
      ++c.reads;
      c.stream.insert(c.stream.end(), block.begin(), block.end());
    }
    const bool more = i + 1 < c.sectors.size();
    const TlvArea area = parse_tlv_area(c.stream, 0, Dialect::classic, more);
    if (area.incomplete) continue;
    if (area.ndef) {
      c.message = parse_message(area.message, area.tlvs[*area.ndef].value_offset);
      c.message_bytes = area.message;
    }
    break;
  }
  return c;
}

}  // namespace classic

}  // namespace ndef
