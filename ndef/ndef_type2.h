// NFC Forum Type 2 tags (NTAG21x, MIFARE Ultralight, Ultralight EV1): the
// capability container, the TLV area from page 4, and the page writes that
// put a message there safely.  The caller reads and writes the pages; this
// code only says what the bytes mean and which pages to write in which order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ndef.h"
#include "ndef_tlv.h"

namespace ndef::type2 {

inline constexpr std::size_t page_size = 4;
inline constexpr std::uint8_t lock_page = 2;  // bytes 2-3: static lock bytes
inline constexpr std::uint8_t cc_page = 3;
inline constexpr std::uint8_t first_data_page = 4;
inline constexpr std::size_t data_area_address = first_data_page * page_size;  // byte 16
inline constexpr std::uint8_t cc_magic = 0xE1;                                 // CC0: NDEF data present
inline constexpr std::uint8_t cc_version_1_0 = 0x10;                           // CC1: mapping version 1.0
inline constexpr std::uint8_t cc_access_free = 0x00;                           // CC3: read and write free
inline constexpr std::uint8_t cc_access_read_only = 0x0F;

using Page = std::array<std::uint8_t, page_size>;

struct CapabilityContainer {
  std::uint8_t magic = 0;
  std::uint8_t version = 0;
  std::uint8_t size = 0;    // data area in units of 8 bytes
  std::uint8_t access = 0;  // high nibble read, low nibble write: 0 = free
  std::size_t data_area_size() const { return std::size_t{size} * 8; }
  bool writable() const { return (access & 0x0F) == 0; }
};

// Checks page 3 against the chip, whose user memory (bytes from page 4, as
// GET_VERSION and the product say, never as the tag says) the caller
// passes.  Refused (Error, offsets are tag byte addresses 12..15): CC0 not
// E1h (not_formatted), a major version above 1, a data area of 0 bytes or
// larger than the user memory (malformed), read access not free
// (unsupported).  A data area smaller than the memory is accepted (NTAG216
// declares 872 of its 888 bytes).
CapabilityContainer parse_cc(std::span<const std::uint8_t, page_size> page3, std::size_t user_memory);

// The CC a blank tag gets when it is formatted: E1 10 size/8 00.
Page make_cc(std::size_t user_memory);

// What GET_VERSION (the 8 bytes of its answer) says about the chip.  The
// page numbers are those of the data sheets; pages_per_lock_bit is 0 where
// no source gives it (the caller then treats every dynamic lock bit as
// locking all pages from page 16).
struct Geometry {
  std::string_view product;     // "NTAG213", ...
  std::size_t user_memory = 0;  // bytes from page 4
  std::uint8_t last_page = 0;
  std::uint8_t cc_size = 0;  // CC2 of a factory tag
  std::optional<std::uint8_t> dynamic_lock_page;
  std::size_t dynamic_lock_bits = 0;
  std::size_t pages_per_lock_bit = 0;
};
std::optional<Geometry> geometry_from_version(std::span<const std::uint8_t, 8> version);

// Pages made read-only by the static lock bytes (page 2 bytes 2-3: page 3,
// pages 4..15) and by the dynamic lock bytes (the first three bytes of the
// dynamic lock page), ascending.
std::vector<std::uint8_t> locked_pages(const Geometry &geometry, std::span<const std::uint8_t, page_size> page2,
                                       std::optional<Page> dynamic_lock_page = std::nullopt);

struct PageWrite {
  std::uint8_t page = 0;
  Page data{};
  bool operator==(const PageWrite &) const = default;
};

// How the new TLV area starts.  keep: everything before the NDEF TLV (the
// Lock and Memory Control TLVs, NULL padding) stays where it is and the
// NDEF TLV takes the place of the old one (or of the terminator); the old
// area must parse.  fresh: the NDEF TLV at page 4, nothing kept (for a tag
// whose area is garbage).
enum class Layout { keep, fresh };

// The page writes that replace the message in `current_area` (the tag's
// bytes from page 4, at least the CC's data area) with `message` (encoded;
// empty = the empty NDEF TLV `03 00`), in an order that keeps the tag
// readable at every step:
//   1. the page with the NDEF TLV's first length byte, that byte 00 (and the
//      TLV's 03 in the same page): from here the tag reads as empty;
//   2. the pages of NULL padding that moves T next to its length byte
//      (nearest T first), where the old terminator stood;
//   3. every other changed page, ascending (the message, the rest of a
//      3-byte length, the terminator FE when there is room);
//   4. the page of the first length byte again with the real length.
// A tag taken away after any write reads as the old message, as empty, or
// (after the last) as the new one.  Pages that do not change are left out.
// Refused before any plan is made: a CC without write access or a write to
// a page in `locked` (read_only), a message that does not fit (too_large),
// a current area that does not parse in the keep layout (malformed).
std::vector<PageWrite> plan_write(ByteView current_area, const CapabilityContainer &cc, ByteView message,
                                  std::span<const std::uint8_t> locked = {}, Layout layout = Layout::keep);

// A whole data area of `area_size` bytes holding `message` from page 4:
// 03, the length, the message, FE when there is room, zeros.  Throws
// Error(too_large) when it does not fit.
Bytes build_area(ByteView message, std::size_t area_size);

// Formatting a tag for NDEF: the CC for its user memory and the empty NDEF
// TLV (03 00 FE) at page 4.  A CC that is already E1 10 xx with free access
// keeps its page (it is one-time programmable: bits can be set, never
// cleared); a blank CC (00 00 00 00) is written after page 4, so a tag taken
// away in between is not yet NDEF.  Refused (Error, unsupported, at byte
// 12): a CC holding other bits, which no write can turn into an NDEF CC.
std::vector<PageWrite> plan_format(std::span<const std::uint8_t, page_size> page3, std::size_t user_memory);

// The most message bytes plan_write can place in this area (same layout).
std::size_t capacity(ByteView current_area, const CapabilityContainer &cc, Layout layout = Layout::keep);

}  // namespace ndef::type2
