// NDEF record layer: the header bits, short and long records, IDs, chunks.
#include <algorithm>
#include <limits>
#include <string>

#include "ndef.h"

namespace ndef {

namespace {

// Builds texts such as "TNF at byte 12: reason", the common form of errors that have a position.
std::string where(const std::string &field, std::size_t offset, const std::string &reason) {
  return field + " at byte " + std::to_string(offset) + ": " + reason;
}

// Space counts as printable and DEL does not; an empty view passes, so absent types and IDs need
// no special case.
bool printable_ascii(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

}  // namespace

// The base class is initialised first, so the message is built from field before field is moved
// into field_.
Error::Error(ErrorKind kind, std::string field, std::size_t offset, const std::string &reason)
    : std::runtime_error(where(field, offset, reason)), kind_(kind), field_(std::move(field)), offset_(offset) {}

Error::Error(ErrorKind kind, const std::string &reason) : std::runtime_error(reason), kind_(kind) {}

// Puts context in front of the inner message but keeps its kind, field and offset, so callers can
// still act on the original position.
Error::Error(const std::string &context, const Error &inner)
    : std::runtime_error(context + ": " + inner.what()),
      kind_(inner.kind_),
      field_(inner.field_),
      offset_(inner.offset_) {}

// The four-iterator form of std::equal compares lengths as well, so type "U" does not match "Up".
// The comparison is case-sensitive.
bool Record::is(Tnf t, std::string_view type_name) const {
  return tnf == t && std::equal(type.begin(), type.end(), type_name.begin(), type_name.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Walks the records front to back and joins chunks into one Record. base is added to every
// reported or stored offset, so a message nested in a larger input still gives positions in that
// input. Example with base 0: D1 01 04 54 02 65 6E 41 has MB, ME, SR and TNF 1, a type length of 1
// and a payload length of 4; the type is "T", offset is 0 and payload_offset is 4. Empty input
// returns an empty message without an error.
Message parse_message(ByteView in, std::size_t base) {
  Message out;
  std::size_t pos = 0;
  std::size_t headers = 0;
  std::size_t last_header = 0;
  bool ended = false;     // the record with ME (or the chunk sequence it closed) is behind us
  bool in_chunk = false;  // an initial or middle chunk was read, its sequence is open

  const auto fail = [&](const char *field, std::size_t at, const std::string &reason) {
    throw Error(ErrorKind::malformed, field, base + at, reason);
  };
  // Every field is checked against what is left of the input before it is
  // read or allocated: a length never reaches beyond the bytes at hand.
  const auto need = [&](std::size_t n, const char *field) {
    // pos never exceeds in.size(), so the subtraction cannot wrap, whereas pos + n could overflow
    // a 32-bit size_t when n comes from a four-byte length.
    if (in.size() - pos < n)
      fail(field, pos, "needs " + std::to_string(n) + " bytes, " + std::to_string(in.size() - pos) + " left");
  };

  while (pos < in.size()) {
    const std::size_t header_at = pos;
    last_header = header_at;
    if (ended) fail("record header", header_at, "data after the record that ends the message (ME)");
    const std::uint8_t header = in[pos++];
    const auto tnf = static_cast<Tnf>(header & header_tnf_mask);

    need(1, "type length");
    const std::size_t type_length = in[pos++];
    std::size_t payload_length = 0;
    if (header & header_sr) {
      need(1, "payload length");
      payload_length = in[pos++];
    } else {
      need(4, "payload length");
      // Big-endian: 00 00 01 00 gives 256. The bytes are widened before shifting so that the top
      // one cannot overflow an int.
      payload_length = (std::size_t{in[pos]} << 24) | (std::size_t{in[pos + 1]} << 16) |
                       (std::size_t{in[pos + 2]} << 8) | std::size_t{in[pos + 3]};
      pos += 4;
    }
    std::size_t id_length = 0;
    const std::size_t id_length_at = pos;
    if (header & header_il) {
      need(1, "ID length");
      id_length = in[pos++];
    }

    // headers counts chunks as well as whole records, so MB is refused on a later chunk just as on
    // a later record.
    if (headers == 0 && !(header & header_mb))
      fail("record header", header_at, "the first record does not have MB (message begin) set");
    if (headers > 0 && (header & header_mb))
      fail("record header", header_at, "MB (message begin) set on a record that is not the first");
    ++headers;

    const std::size_t type_at = pos;
    need(type_length, "type");
    pos += type_length;
    const std::size_t id_at = pos;
    need(id_length, "ID");
    pos += id_length;
    const std::size_t payload_at = pos;
    need(payload_length, "payload");
    pos += payload_length;
    // These are views into the input; the bytes are copied only when the record is stored or a
    // chunk is appended.
    const ByteView type = in.subspan(type_at, type_length);
    const ByteView id = in.subspan(id_at, id_length);
    const ByteView payload = in.subspan(payload_at, payload_length);

    if (in_chunk) {
      // Middle or terminating chunk: TNF 6, no type, no ID.
      if (tnf != Tnf::unchanged)
        fail("TNF", header_at,
             "a middle or last chunk must have TNF 6 (unchanged), this one has " +
                 std::to_string(static_cast<int>(tnf)));
      if (type_length != 0) fail("type length", header_at + 1, "a middle or last chunk has no type");
      if (header & header_il) fail("ID length", id_length_at, "a middle or last chunk has no ID");
      // While in_chunk is set, out.back() is the record that the initial chunk created. It keeps
      // its type, ID and offsets, so payload_offset goes on pointing at the first chunk's payload.
      out.back().payload.insert(out.back().payload.end(), payload.begin(), payload.end());
      if (header & header_cf) {
        if (header & header_me) fail("record header", header_at, "ME set on a chunk that is not the last");
      } else {
        in_chunk = false;
        // ME counts only on the chunk that closes the sequence; this is where a chunked last
        // record ends the message.
        ended = (header & header_me) != 0;
      }
      continue;
    }

    switch (tnf) {
      case Tnf::unchanged: fail("TNF", header_at, "TNF 6 (unchanged) outside a chunked record"); break;
      case Tnf::empty:
        if (type_length != 0 || id_length != 0 || payload_length != 0)
          fail("record header", header_at, "an empty record (TNF 0) with a type, ID or payload");
        if (header & header_cf) fail("record header", header_at, "an empty record (TNF 0) cannot be chunked");
        break;
      case Tnf::unknown:
        if (type_length != 0) fail("type length", header_at + 1, "a record of unknown type (TNF 5) has no type");
        break;
      case Tnf::well_known:
      case Tnf::media:
      case Tnf::absolute_uri:
      case Tnf::external:
        if (type_length == 0)
          fail("type length", header_at + 1,
               "TNF " + std::to_string(static_cast<int>(tnf)) + " needs a type, the type length is 0");
        break;
      case Tnf::reserved: break;  // kept as it is, shown as an opaque payload
    }
    if (!printable_ascii(type)) fail("type", type_at, "not printable ASCII");
    if (!printable_ascii(id)) fail("ID", id_at, "not printable ASCII");

    Record record;
    record.tnf = tnf;
    record.type.assign(type.begin(), type.end());
    record.id.assign(id.begin(), id.end());
    record.payload.assign(payload.begin(), payload.end());
    record.offset = base + header_at;
    record.payload_offset = base + payload_at;
    out.push_back(std::move(record));

    // CF on a record outside a sequence opens one. The record is already in out, ready for the
    // following chunks to extend it.
    if (header & header_cf) {
      if (header & header_me) fail("record header", header_at, "ME set on a chunk that is not the last");
      in_chunk = true;
    } else {
      ended = (header & header_me) != 0;
    }
  }
  if (in_chunk) fail("chunked record", in.size(), "the message ends before the chunk sequence is closed");
  // Input without any record has no header to blame and passes; otherwise the error points at the
  // last header read.
  if (!ended && headers > 0)
    fail("record header", last_header, "the message ends without a record that has ME (message end) set");
  return out;
}

// The reverse of parse_message, except that it writes each record whole, never in chunks, and
// refuses reserved TNFs, which the parser accepts. Bad records throw std::invalid_argument with a
// number counted from 1, since the fault lies with the caller and not with tag data. The stored
// offsets are ignored, and an empty message gives no bytes.
Bytes encode_message(const Message &message) {
  Bytes out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const Record &r = message[i];
    const std::string which = "record " + std::to_string(i + 1) + ": ";
    switch (r.tnf) {
      case Tnf::unchanged:
      case Tnf::reserved:
        throw std::invalid_argument(which + "TNF " + std::to_string(static_cast<int>(r.tnf)) + " cannot be written");
      case Tnf::empty:
        if (!r.type.empty() || !r.id.empty() || !r.payload.empty())
          throw std::invalid_argument(which + "an empty record (TNF 0) has no type, ID or payload");
        break;
      case Tnf::unknown:
        if (!r.type.empty()) throw std::invalid_argument(which + "a record of unknown type (TNF 5) has no type");
        break;
      default:
        if (r.type.empty()) throw std::invalid_argument(which + "the record needs a type");
    }
    // Type and ID lengths are each written as one byte, so a larger size would be cut off silently
    // by the casts below.
    if (r.type.size() > 255) throw std::invalid_argument(which + "a type is at most 255 bytes");
    if (r.id.size() > 255) throw std::invalid_argument(which + "an ID is at most 255 bytes");
    if (!printable_ascii(r.type) || !printable_ascii(r.id))
      throw std::invalid_argument(which + "type and ID are printable ASCII");
    if (r.payload.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::invalid_argument(which + "a payload is at most 4 GiB");

    const bool short_record = r.payload.size() <= 255;
    std::uint8_t header = static_cast<std::uint8_t>(r.tnf);
    // MB and ME follow from the position alone; a single record gets both.
    if (i == 0) header |= header_mb;
    if (i + 1 == message.size()) header |= header_me;
    if (short_record) header |= header_sr;
    // An empty ID is written as no ID at all: neither the IL flag nor a length byte.
    if (!r.id.empty()) header |= header_il;
    out.push_back(header);
    out.push_back(static_cast<std::uint8_t>(r.type.size()));
    const auto length = static_cast<std::uint32_t>(r.payload.size());
    if (short_record) {
      out.push_back(static_cast<std::uint8_t>(length));
    } else {
      // The long form writes the length highest byte first: a payload of 256 bytes gives 00 00 01
      // 00, while 255 still fits the short form.
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    // The ID length comes after the payload length but before the type, matching the order in
    // which parse_message reads them.
    if (!r.id.empty()) out.push_back(static_cast<std::uint8_t>(r.id.size()));
    out.insert(out.end(), r.type.begin(), r.type.end());
    out.insert(out.end(), r.id.begin(), r.id.end());
    out.insert(out.end(), r.payload.begin(), r.payload.end());
  }
  return out;
}

}  // namespace ndef
