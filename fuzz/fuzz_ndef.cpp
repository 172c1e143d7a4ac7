// Fuzzes the NDEF library with tag contents: the first input byte picks the
// parser, the rest is what a tag would hold.
//   0: an NDEF message: parse, show (JSON, text); what parses writes back
//      and reads as the same records, and its JSON form builds a message
//      with the same JSON form.
//   1: a Type 2 tag: CC (4 bytes) against a chip size, the TLV area (parsed
//      whole and read four pages at a time, which must agree); then a
//      write plan for a message cut from the input, replayed page by page:
//      every prefix reads as the old message, empty or no NDEF, the whole
//      plan as the new message.
//   2: a MIFARE Classic: MAD1 (32 bytes), for a 4K MAD2 (48 bytes), then a
//      TLV stream of the NDEF sectors.
// Refusals (ndef::Error) are expected; anything else that escapes, a broken
// property, or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ndef_classic.h"
#include "ndef_json.h"
#include "ndef_reader.h"
#include "ndef.h"
#include "ndef_tlv.h"
#include "ndef_type2.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "fuzz_ndef: %s %s\n", what, detail.c_str());
  std::abort();
}

bool same_records(const ndef::Message &a, const ndef::Message &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tnf != b[i].tnf || a[i].type != b[i].type || a[i].id != b[i].id || a[i].payload != b[i].payload)
      return false;
  }
  return true;
}

void message(ndef::ByteView in) {
  ndef::Message m;
  try {
    m = ndef::parse_message(in);
  } catch (const ndef::Error &) {
    return;
  }
  std::size_t payload = 0;
  for (const auto &r : m) payload += r.payload.size() + r.type.size() + r.id.size();
  if (payload > in.size()) fail("records hold more bytes than the input");

  bool reserved = false;
  for (const auto &r : m) reserved = reserved || r.tnf == ndef::Tnf::reserved;
  try {
    const ndef::Bytes again = ndef::encode_message(m);
    if (!same_records(ndef::parse_message(again), m)) fail("re-encoded message reads differently");
  } catch (const std::invalid_argument &e) {
    if (!reserved) fail("a parsed message could not be written:", e.what());
  }

  nlohmann::ordered_json j;
  try {
    j = ndef::to_json(m);
    (void)ndef::to_text(m);
  } catch (const ndef::Error &) {
    return;
  }
  const std::string shown = j.dump();  // throws (a finding) on invalid UTF-8
  ndef::Message built;
  try {
    built = ndef::message_from_json(j);
  } catch (const std::invalid_argument &) {
    return;  // e.g. a Wi-Fi authentication this library has no name for
  }
  const std::string again = ndef::to_json(ndef::parse_message(ndef::encode_message(built))).dump();
  if (again != shown) fail("JSON form does not survive a round trip:", shown + " → " + again);
}

std::string reads_as(const ndef::Bytes &area) {
  try {
    const ndef::TlvArea a = ndef::parse_tlv_area(area, ndef::type2::data_area_address);
    if (!a.ndef) return "none";
    if (a.message.empty()) return "empty";
    return ndef::to_hex(a.message);
  } catch (const ndef::Error &) {
    return "refused";
  }
}

void type2(ndef::ByteView in) {
  namespace t2 = ndef::type2;
  if (in.size() < 6) return;
  static constexpr std::size_t sizes[] = {48, 128, 144, 504, 888};
  const std::size_t memory = sizes[in[0] % 5];
  const std::size_t message_length = in[1];
  std::array<std::uint8_t, 4> page3{in[2], in[3], in[4], in[5]};
  in = in.subspan(6);
  t2::CapabilityContainer cc;
  try {
    cc = t2::parse_cc(page3, memory);
  } catch (const ndef::Error &) {
    return;
  }
  if (cc.data_area_size() > memory) fail("CC accepted beyond the chip");
  ndef::Bytes area(in.begin(), in.end());
  area.resize(cc.data_area_size(), 0x00);
  // The whole area parsed at once and the tag read four pages at a time
  // must say the same.
  std::string whole;
  try {
    const auto m = ndef::read_message(area, t2::data_area_address);
    whole = m ? "message " + ndef::to_hex(ndef::encode_message(*m)) : "none";
  } catch (const ndef::Error &e) {
    whole = std::string("error ") + e.what();
  } catch (const std::invalid_argument &e) {  // read, but a record of TNF 7 is never written
    whole = std::string("unwritable ") + e.what();
  }
  std::string paged;
  try {
    const auto c = t2::read_tag(
        [&](std::uint8_t page) {
          std::array<std::uint8_t, 16> out{};
          for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t at = page * 4u + i;
            out[i] = at >= 16 && at - 16 < area.size() ? area[at - 16] : at >= 12 && at < 16 ? page3[at - 12] : 0;
          }
          return out;
        },
        memory);
    paged = c.message ? "message " + ndef::to_hex(ndef::encode_message(*c.message)) : "none";
  } catch (const ndef::Error &e) {
    paged = std::string("error ") + e.what();
  } catch (const std::invalid_argument &e) {
    paged = std::string("unwritable ") + e.what();
  }
  if (paged != whole) fail("paged read differs:", paged + " / " + whole);

  // A message from the input: a media record over its first bytes.
  const ndef::Bytes msg =
      ndef::encode_message({ndef::make_mime("a/b", ndef::ByteView(area).first(std::min(message_length, area.size())))});
  const std::string old = reads_as(area);
  for (const t2::Layout layout : {t2::Layout::keep, t2::Layout::fresh}) {
    std::vector<t2::PageWrite> plan;
    try {
      plan = t2::plan_write(area, cc, msg, {}, layout);
    } catch (const ndef::Error &e) {
      if (e.kind() == ndef::ErrorKind::too_large && msg.size() <= t2::capacity(area, cc, layout))
        fail("refused as too large within the capacity");
      continue;
    }
    if (msg.size() > t2::capacity(area, cc, layout)) fail("planned beyond the capacity");
    ndef::Bytes tag = area;
    for (std::size_t k = 0; k <= plan.size(); ++k) {
      const std::string now = reads_as(tag);
      if (k < plan.size() && !(now == old || now == "empty" || now == "none" || (k == 0 && now == old)))
        fail("interrupted write reads as", now);
      if (k == plan.size()) {
        if (now != ndef::to_hex(msg)) fail("written tag reads as", now);
        break;
      }
      const std::size_t page = plan[k].page;
      if (page < t2::first_data_page || (page - t2::first_data_page + 1) * t2::page_size > tag.size())
        fail("write outside the data area");
      std::copy(plan[k].data.begin(), plan[k].data.end(),
                tag.begin() + static_cast<std::ptrdiff_t>((page - t2::first_data_page) * t2::page_size));
    }
  }
}

void classic(ndef::ByteView in) {
  namespace mc = ndef::classic;
  if (in.size() < 33) return;
  const bool four_k = in[0] & 1;
  in = in.subspan(1);
  const ndef::ByteView mad1 = in.first(32);
  in = in.subspan(32);
  ndef::ByteView mad2;
  if (four_k && in.size() >= 48) {
    mad2 = in.first(48);
    in = in.subspan(48);
  }
  try {
    const mc::Mad mad = mc::parse_mad(mad1, mad2, four_k ? mc::CardSize::classic_4k : mc::CardSize::classic_1k);
    const auto sectors = mc::ndef_sectors(mad);
    if (in.size() > mc::stream_capacity(sectors)) in = in.first(mc::stream_capacity(sectors));
    if (const auto m = ndef::read_message(in, 0, ndef::Dialect::classic)) (void)ndef::to_json(*m);
  } catch (const ndef::Error &) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const ndef::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: message(in); break;
    case 1: type2(in); break;
    default: classic(in); break;
  }
  return 0;
}
